"""The program's end during a recording, in the real program with the real ffmpeg: the clearing's
restart, SIGTERM and the tray's quit each stop ffmpeg gracefully first (no ffmpeg left, the MP4
complete). What a child holds: ffmpeg and the restarted instance get their standard streams and
their own pipes, nothing of ours, and no helper of the old instance outlives a restart. The
broadcast with recording goes into a Desktop whose name holds the tee muxer's syntax."""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from harness import Program, bridge_page, kill_all, wait_for  # noqa: E402
from microscope_page import MicroscopeStandIns  # noqa: E402
from mjpeg_camera import MjpegCamera  # noqa: E402
from rtmps_ingest import RtmpsIngest  # noqa: E402

BINARY = os.environ["MOLARIX_BINARY"]
FFMPEG = os.path.realpath("/usr/bin/ffmpeg")
KEY = "abcd-efgh-ijkl-mnop-qrst"


def descriptors(pid):
    """{number: (target, (device, inode))} of a running process."""
    found = {}
    folder = f"/proc/{pid}/fd"
    for name in os.listdir(folder):
        try:
            st = os.stat(os.path.join(folder, name))
            found[int(name)] = (os.readlink(os.path.join(folder, name)), (st.st_dev, st.st_ino))
        except OSError:
            continue
    return found


def processes():
    """{pid: parent pid} of every process."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
    return parents


def descendants(pid):
    parents = processes()
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        children = [p for p, pp in parents.items() if pp == parent]
        found += children
        todo += children
    return found


def exe(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def ffmpegs_of(home):
    """Every ffmpeg started by a program with this HOME, wherever it has been reparented."""
    found = []
    for pid in processes():
        if exe(pid) != FFMPEG:
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"HOME={home}".encode() in f.read().split(b"\0"):
                    found.append(pid)
        except OSError:
            continue
    return found


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type:format=duration", "-of", "json",
                          path], capture_output=True, text=True, timeout=30)
    return out.stderr, json.loads(out.stdout or "{}")


class MicroscopeEnd(MicroscopeStandIns):
    # Quote, pipe, brackets, colon and blanks: syntax to the tee muxer, ordinary to a folder.
    DESKTOP_NAME = "o'brien | [стол]: x"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.camera = MjpegCamera()
        cls.ingest = RtmpsIngest(cls.tmp.name, cls.certificate, KEY)
        # Left open for the program on purpose: no child of it may hold this.
        cls.marker_path = os.path.join(cls.tmp.name, "inherited-marker")
        open(cls.marker_path, "w").close()
        cls.programs = []

    @classmethod
    def tearDownClass(cls):
        kill_all(cls.programs)
        for pid in ffmpegs_of(cls.home):
            os.kill(pid, signal.SIGKILL)
        cls.ingest.close()
        cls.camera.close()
        super().tearDownClass()

    def start_program(self, inherit_marker=False):
        program = Program(BINARY, self.crm.origin, ca_file=self.certificate.ca, home=self.home,
                          extra_env={**self.keyring, "MOLARIX_STREAM_TARGET": self.ingest.target})
        self.programs.append(program)
        folder = os.path.join(program.data_dir, "microscope")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "settings.json"), "w") as f:
            json.dump({"source": self.camera.url, "quality": "720"}, f)
        marker = os.open(self.marker_path, os.O_RDONLY)
        try:
            program.process = subprocess.Popen([BINARY], env=program.env, stdout=program.output,
                                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                               pass_fds=(marker,) if inherit_marker else ())
        finally:
            os.close(marker)
        return program

    def open_bridge(self, program, icons):
        wait_for(lambda: len(self.tray.items) > icons, timeout=30, what="the instance's tray icon")
        self.tray.click_menu_entry("Bridge")
        page = bridge_page(program)
        self.addCleanup(page.close)
        return page

    def record(self, page, live):
        started = page.evaluate("molarix.invoke('microscope_stream_start', {options: {live: %s, record: true,"
                                " quality: '720', overlay_png: null}})" % ("true" if live else "false"))
        self.assertIn("ok", started, started)
        path = started["ok"]["record_path"]
        self.assertTrue(path.startswith(os.path.join(self.desktop, "Microscope")), path)
        wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 20000, timeout=30, what="the recording")
        return path

    def assert_ended_cleanly(self, record):
        wait_for(lambda: not ffmpegs_of(self.home), timeout=15, what="no ffmpeg left")
        size = os.path.getsize(record)
        time.sleep(0.5)
        self.assertEqual(os.path.getsize(record), size, "the recording goes on growing")
        errors, played = probe(record)
        self.assertEqual(errors, "", record)
        self.assertEqual(sorted(s["codec_type"] for s in played["streams"]), ["audio", "video"])
        self.assertGreater(float(played["format"]["duration"]), 1.5)

    def test_restart_sigterm_and_quit_during_a_recording(self):
        # A broadcast with a recording, then the clearing's restart.
        first = self.start_program(inherit_marker=True)
        page = self.open_bridge(first, 0)
        self.assertEqual(page.evaluate(f"molarix.invoke('microscope_key_save', {{key: '{KEY}'}})"), {"ok": None})
        record = self.record(page, live=True)
        self.assertEqual(self.ingest.published, [KEY])

        program_fds = descriptors(first.process.pid)
        ours = {ident for _, ident in program_fds.values()}
        [ffmpeg] = [p for p in descendants(first.process.pid) if exe(p) == FFMPEG]
        ffmpeg_fds = descriptors(ffmpeg)
        print("ffmpeg's descriptors:", json.dumps({n: t for n, (t, _) in sorted(ffmpeg_fds.items())},
                                                  ensure_ascii=False), file=sys.stderr)
        for n in (0, 1, 2):
            target, ident = ffmpeg_fds[n]
            self.assertTrue(target.startswith("pipe:"), (n, target))
            self.assertIn(ident, ours, "a pipe of ours")
        shared = {n: t for n, (t, ident) in ffmpeg_fds.items() if n > 2 and ident in ours}
        self.assertEqual(shared, {})
        self.assertFalse(any(t == self.marker_path or t.startswith(first.data_dir)
                             for n, (t, _) in ffmpeg_fds.items() if n > 2), ffmpeg_fds)

        helpers = descendants(first.process.pid)
        icons = len(self.tray.items)
        self.tray.click_menu_entry("Очистить кэш")
        confirm = first.page("molarix://localhost/cache_confirm.html")
        confirm.evaluate("void setTimeout(() => molarix.invoke('confirm_clear_cache'), 50)")
        confirm.close()
        self.assertEqual(first.process.wait(timeout=30), 0)
        self.assert_ended_cleanly(record)
        self.assertEqual(len(self.ingest.received()), 1)

        # The new instance holds nothing of the old one; the old one's helpers are gone.
        wait_for(lambda: not [p for p in helpers if alive(p)], timeout=15, what="the old helpers gone")
        [second] = wait_for(lambda: first.instances(), timeout=30, what="the new instance")
        restarted_fds = descriptors(second)
        print("the restarted instance's descriptors 0-2:",
              json.dumps({n: restarted_fds[n][0] for n in (0, 1, 2)}), file=sys.stderr)
        self.assertEqual([restarted_fds[n][1] for n in (0, 1, 2)], [program_fds[n][1] for n in (0, 1, 2)])
        inherited = {n: t for n, (t, ident) in restarted_fds.items()
                     if n > 2 and (t == self.marker_path or (ident in ours and not t.startswith("/")))}
        self.assertEqual(inherited, {})

        # SIGTERM in the new instance, a recording only.
        page = self.open_bridge(first, icons)
        record = self.record(page, live=False)
        os.kill(second, signal.SIGTERM)
        wait_for(lambda: not alive(second), timeout=20, what="the instance to end")
        self.assert_ended_cleanly(record)
        self.assertIn("signal 15 received", first.log_text())

        # The tray's quit in a start of our own.
        icons = len(self.tray.items)
        third = self.start_program()
        page = self.open_bridge(third, icons)
        record = self.record(page, live=False)
        self.tray.click_menu_entry("Выход")
        self.assertEqual(third.process.wait(timeout=20), 0)
        self.assert_ended_cleanly(record)
        self.assertNotIn("эфир прервался", third.log_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
