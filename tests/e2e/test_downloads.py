"""Downloads in the real program: the native save dialog answered as a user would, the bytes on
disk, the refusals, opening or revealing only what was saved in this run, many saves at once,
and a write cut by the end of the program."""
import base64
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from gi.repository import Gio, GLib  # Debian's python3-gi

sys.path.insert(0, os.path.dirname(__file__))
from harness import Page, PageServer, Program, ProgramCase, TestCertificate, wait_for  # noqa: E402
from tray_watcher import TrayWatcher  # noqa: E402

# The toolkit's own title of the dialog, in English or in Russian when its catalogue is loaded.
DIALOG_TITLE = "^(Save As|Сохранить как)$"


FILE_MANAGER_XML = """<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""


class FileManager:
    """A stand-in file manager on the session bus that records what it was asked to show."""

    def __init__(self):
        self.shown = []
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        info = Gio.DBusNodeInfo.new_for_xml(FILE_MANAGER_XML).interfaces[0]
        self.bus.register_object("/org/freedesktop/FileManager1", info, self._call, None, None)
        owned = threading.Event()
        Gio.bus_own_name_on_connection(self.bus, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                                       lambda *_: owned.set(), None)
        self.loop = GLib.MainLoop()
        threading.Thread(target=self.loop.run, daemon=True).start()
        assert owned.wait(10)

    def _call(self, _bus, _sender, _path, _iface, _method, params, invocation):
        self.shown.append(params.unpack()[0])
        invocation.return_value(None)

    def close(self):
        self.loop.quit()


def answer_save_dialog(path: str | None):
    """Types the path into the dialog and confirms, again if the dialog was still settling; with
    no path, cancels it."""
    def attempt():
        found = dialogs_open()
        if not found:
            return False
        window = found[0]
        steps = [["windowfocus", "--sync", window]]
        steps += [["key", "ctrl+a"], ["type", "--delay", "5", path], ["key", "Return"]] if path else [["key", "Escape"]]
        if any(subprocess.run(["xdotool", *step], capture_output=True).returncode for step in steps):
            return False
        try:
            wait_for(lambda: window not in dialogs_open(), timeout=3, what="the dialog to close")
            return True
        except AssertionError:
            return False
    wait_for(attempt, timeout=30, interval=0.3, what="the save dialog answered")


def dialogs_open() -> list[str]:
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", DIALOG_TITLE],
                          capture_output=True, text=True).stdout.split()


def dialog_open() -> bool:
    return bool(dialogs_open())


def open_bridge(program: Program, tray: TrayWatcher) -> Page:
    tray.click_menu_entry("Bridge")
    target = wait_for(lambda: next((t for t in program.targets() if t.get("url", "").endswith("/bridge.html")), None),
                      what="the bridge page")
    bridge = Page(target["webSocketDebuggerUrl"])
    wait_for(lambda: bridge.evaluate("typeof window.molarix") == {"ok": "object"}, what="the bridge interface")
    return bridge


class Downloads(ProgramCase):
    @classmethod
    def extras(cls):
        cls.files = FileManager()
        cls.tray = TrayWatcher()
        return [cls.files, cls.tray]

    def save(self, name: str, data: bytes, answer: str):
        result = {}
        encoded = base64.b64encode(data).decode()
        call = threading.Thread(target=lambda: result.update(r=self.page.evaluate(
            f"molarix.invoke('save_download', {{name: {name!r}, data: '{encoded}'}})")))
        call.start()
        answer_save_dialog(answer)
        call.join(timeout=20)
        return result["r"]

    def test_saved_file_then_open_and_reveal_only_it(self):
        # The answer is typed into the dialog, so it stays ASCII; the offered name need not.
        target = os.path.join(self.tmp.name, "picked-name.pdf")
        payload = bytes(range(256)) * 40
        self.assertEqual(self.save("../снимок.pdf", payload, target), {"ok": target})
        with open(target, "rb") as f:
            self.assertEqual(f.read(), payload)

        self.assertEqual(self.page.evaluate(f"molarix.invoke('reveal_saved_file', {{path: {target!r}}})"), {"ok": None})
        wait_for(lambda: self.files.shown, what="the file manager call")
        self.assertEqual(self.files.shown[-1], ["file://" + target])

        stranger = os.path.join(self.tmp.name, "other.pdf")
        with open(stranger, "wb") as f:
            f.write(b"x")
        for command in ("open_saved_file", "reveal_saved_file"):
            self.assertEqual(self.page.evaluate(f"molarix.invoke('{command}', {{path: {stranger!r}}})"),
                             {"err": "Unknown file"})
        # A file of this run is handed to the system; without a default application here the
        # answer is the system's own text, never the unknown-file refusal.
        self.assertNotEqual(self.page.evaluate(f"molarix.invoke('open_saved_file', {{path: {target!r}}})"),
                            {"err": "Unknown file"})
        self.assertNotIn("picked-name", self.program.log_text())
        self.assertNotIn("снимок", self.program.log_text())

    def test_refusals_come_without_a_dialog(self):
        cases = [
            ("molarix.invoke('save_download', {name: 'a.txt', data: 'not base64!'})", "Invalid data"),
            ("molarix.invoke('save_download', {name: 'a.txt', data: 'QQ=' })", "Invalid data"),
            ("molarix.invoke('save_download', {name: 'big.bin', data: 'A'.repeat(89478487) + '='})", "File too large"),
        ]
        for expression, text in cases:
            with self.subTest(text=text):
                self.assertEqual(self.page.evaluate(expression), {"err": text})
                self.assertFalse(dialogs_open())

    def test_many_saves_at_once_leave_the_other_windows_answering(self):
        bridge = open_bridge(self.program, self.tray)
        self.addCleanup(bridge.close)
        # The page does not wait for its calls; each settles into `saves` as it answers.
        self.page.evaluate("""(window.saves = [], Array.from({length: 70}, (_, i) =>
            molarix.invoke('save_download', {name: 'f' + i + '.txt', data: 'Zg=='})
              .then((r) => saves.push({ok: r}), (e) => saves.push({err: String(e)}))), 1)""")
        wait_for(dialogs_open, what="the first save dialog")
        waits = []
        for i in range(20):
            start = time.monotonic()
            answer = bridge.evaluate(f"Promise.race([molarix.invoke('test_echo_task', {{value: {i}}}),"
                                     " new Promise((r) => setTimeout(() => r('no answer'), 10000))])")
            waits.append((time.monotonic() - start) * 1000)
            self.assertEqual(answer, {"ok": i})
        print(f"\n  70 saves at once: the bridge's task calls answer within {max(waits):.0f} ms at the longest, "
              f"{len(dialogs_open())} dialog(s) open", file=sys.stderr)
        self.assertLess(max(waits), 1000)
        self.assertEqual(len(dialogs_open()), 1)
        wait_for(lambda: self.page.evaluate("saves.length") == {"ok": 66}, what="the refusals")
        self.assertEqual(self.page.evaluate("saves.every((s) => s.err === 'Too many saves waiting')"), {"ok": True})
        # The first and the three waiting their turn, one dialog after another.
        for _ in range(4):
            answer_save_dialog(None)
        wait_for(lambda: self.page.evaluate("saves.length") == {"ok": 70}, what="every answer")
        self.assertEqual(self.page.evaluate("saves.slice(66)"), {"ok": [{"ok": None}] * 4})
        self.assertFalse(dialogs_open())


def temporary_names(pid: int, folder: str) -> list[str]:
    """The names the program's writer may give its temporary files in `folder`: its process id
    and a count of the files it has written, of which a just-started program has few."""
    return [os.path.join(folder, f".mx-{pid:08x}{n:08x}.part") for n in range(256)]


class EndOfProgram(unittest.TestCase):
    """A download being written when the user quits, and the next start."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="molarix-e2e-end-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.crm = PageServer({"/": "<!doctype html><title>crm</title>"}, TestCertificate(self.tmp))
        self.addCleanup(self.crm.close)
        self.tray = TrayWatcher()
        self.addCleanup(self.tray.close)
        self.home = os.path.join(self.tmp, "home")
        self.folder = os.path.join(self.tmp, "saved")
        os.makedirs(self.folder)
        os.makedirs(self.home)

    def start(self) -> Program:
        program = Program(os.environ["MOLARIX_BINARY"], self.crm.origin, home=self.home).start()
        self.addCleanup(program.stop)
        return program

    def test_a_write_cut_by_the_end_leaves_nothing_and_a_start_clears_leftovers(self):
        program = self.start()
        page = program.page(self.crm.origin)
        self.addCleanup(page.close)
        # 8 MiB, each piece of the temporary file held up 100 ms, as on a slow disk.
        strace = subprocess.Popen(["strace", "-f", "-o", "/dev/null", "-p", str(program.process.pid),
                                   "-e", "trace=write", "-e", "inject=write:delay_enter=100000",
                                   *[a for name in temporary_names(program.process.pid, self.folder)
                                     for a in ("-P", name)]],
                                  stderr=subprocess.PIPE, text=True)
        self.addCleanup(strace.kill)
        # "Process N attached with M threads" once it holds every thread.
        self.assertIn("attached", strace.stderr.readline())
        threading.Thread(target=strace.stderr.read, daemon=True).start()
        page.evaluate("(molarix.invoke('save_download',"
                      " {name: 'slow.bin', data: 'AAAA'.repeat(Math.floor((8 << 20) / 3))}), 1)")
        answer_save_dialog(os.path.join(self.folder, "slow.bin"))
        wait_for(lambda: any(n.startswith(".mx-") for n in os.listdir(self.folder)), what="the write under way")
        started = time.monotonic()
        self.tray.click_menu_entry("Выход")
        self.assertEqual(program.process.wait(timeout=20), 0)
        print(f"\n  quit while writing: ended after {time.monotonic() - started:.1f} s, left {os.listdir(self.folder)}",
              file=sys.stderr)
        self.assertEqual(os.listdir(self.folder), [])
        self.assertIn("save_download write failed: Operation canceled", program.log_text())
        strace.wait(timeout=10)

        # What a run ended harder (a kill, a power cut) leaves; only the writer's own form of
        # another process's file goes.
        leftover = ".mx-0000000100000000.part"
        kept = [".mx-12.part", "notes.part", "slow.bin"]
        for name in [leftover, *kept]:
            with open(os.path.join(self.folder, name), "w") as f:
                f.write("x")
        program = self.start()
        wait_for(lambda: "removed 1 unfinished file(s)" in program.log_text(), what="the leftover removed")
        self.assertEqual(sorted(os.listdir(self.folder)), sorted(kept))


if __name__ == "__main__":
    unittest.main(verbosity=2)
