"""The microscope station in the real program with the real ffmpeg: a local MJPEG camera and a
local RTMPS ingest that checks the stream key and the TLS certificate. Broadcast with recording,
progress, stop, the camera lost and the restart back-off, record-only and snapshot keys, a page
reload and the window closed during a stream; a caption plate that is no picture; a full and a
read-only Desktop."""
import base64
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from harness import TestCertificate, wait_for  # noqa: E402
from microscope_page import MicroscopeCase  # noqa: E402
from mjpeg_camera import MjpegCamera  # noqa: E402
from rtmps_ingest import RtmpsIngest  # noqa: E402

KEY = "abcd-efgh-ijkl-mnop-qrst"
TINY_PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="
CAMERA = MjpegCamera()
# An address with the camera's user name and password, which must never show anywhere. The page's
# web engine refuses such addresses for its picture; ffmpeg takes them.
WITH_LOGIN = CAMERA.url.replace("http://", "http://operator:s3cret-pw@")

# Speeds up the page's own second-long timers (the restart countdown) twenty times.
FAST_TIMERS = """(() => { if (!window.__slowTimeout) { window.__slowTimeout = window.setTimeout;
  window.setTimeout = (fn, ms, ...a) => window.__slowTimeout(fn, ms >= 1000 ? ms / 20 : ms, ...a); }
  window.__banners = []; new MutationObserver(() => { const t = bannerText.textContent;
  if (t && window.__banners[window.__banners.length - 1] !== t) window.__banners.push(t); })
  .observe(bannerText, {childList: true, characterData: true, subtree: true}); return 1; })()"""
# Back to the real timers: sped up, a toast lasts 160 ms, too short to be seen for sure.
REAL_TIMERS = """(() => { if (window.__slowTimeout) { window.setTimeout = window.__slowTimeout;
  delete window.__slowTimeout; } return 1; })()"""


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,width,height:format=duration",
                          "-of", "json", path], capture_output=True, text=True, timeout=30)
    return json.loads(out.stdout or "{}")


class Microscope(MicroscopeCase):
    SETTINGS = {"source": CAMERA.url, "quality": "720"}

    @classmethod
    def extras(cls):
        cls.ingest = RtmpsIngest(cls.tmp.name, cls.certificate, KEY)
        return [CAMERA, cls.ingest]

    @classmethod
    def environment(cls):
        return {"MOLARIX_STREAM_TARGET": cls.ingest.target}

    def start_and_wait_live(self, press=None):
        if press:
            self.press(press)
        else:
            self.click("goBtn")
        wait_for(lambda: self.state() == "Остановить", what="the stream on")
        wait_for(lambda: self.text("liveTime") >= "00:02", timeout=20, what="the clock running")

    def clock(self):
        """The seconds the page's clock shows."""
        return sum(int(part) * 60 ** i for i, part in enumerate(reversed(self.text("liveTime").split(":"))))

    def stop_and_wait_idle(self, toast):
        self.click("goBtn")
        self.toast(toast)
        self.assertEqual(self.state(), "В эфир")

    def assert_no_secrets(self):
        for secret in (KEY, "s3cret-pw", "operator"):
            self.assertNotIn(secret, self.program.log_text())
            self.assertNotIn(secret, self.js("document.body.innerText"))

    def test_a_idle_tab_and_the_key(self):
        wait_for(lambda: not self.js("document.getElementById('screen').classList.contains('offline')"), what="the camera picture")
        wait_for(lambda: self.js("dotCam.className") == "m-dot on", what="the camera dot")
        wait_for(lambda: self.text("mToday") == "0 снимков, 0 видео", what="today's counts")
        self.assertEqual([self.state(), self.js("goBtn.disabled"), self.text("keyText")],
                         ["В эфир", False, "Ключ трансляции не задан"])
        self.assertEqual(self.js("[...quality.querySelectorAll('button.active')].map((b) => b.dataset.q)"), ["720"])

        self.click("goBtn")
        self.toast("Сначала добавьте ключ трансляции YouTube", bad=True)
        self.assertTrue(self.js("keyView.hidden && !keyForm.hidden && document.activeElement === keyInput"))
        self.press("F8")  # the focus is in the key field: no snapshot
        self.type_into("keyInput", f"  {KEY} ")
        self.click("keySave")
        self.toast("Ключ сохранён")
        self.assertEqual([self.text("keyText"), self.text("keyEdit"), self.js("keyInput.value")],
                         ["Ключ трансляции сохранён", "Изменить", ""])
        with open(os.path.join(self.program.data_dir, "microscope", "stream.key"), "rb") as f:
            self.assertNotIn(KEY.encode(), f.read())
        self.assertFalse(os.path.exists(self.today_folder("Снимки")))

    def test_b_plate_drawn_and_saved(self):
        blank = self.js("overlayPreview.toDataURL()")
        self.type_into("plTitle", "Клиника Улыбка")
        self.type_into("plLine1", "+998 90 123-45-67")
        self.assertEqual(self.js("[overlayPreview.width, overlayPreview.height]"), [1280, 720])
        self.assertNotEqual(self.js("overlayPreview.toDataURL()"), blank)
        # Drawn in the bottom-left corner: the accent bar's green at its place, the rest clear.
        k = 1280 / 1920 * 0.65
        self.assertEqual(self.js(f"Array.from(overlayPreview.getContext('2d').getImageData({int(48 * k + 2)}, {int(720 - 48 * k - 40)}, 1, 1).data)"),
                         [16, 185, 129, 255])
        self.assertEqual(self.js("overlayPreview.getContext('2d').getImageData(640, 100, 1, 1).data[3]"), 0)
        settings_file = os.path.join(self.program.data_dir, "microscope", "settings.json")

        def saved():
            with open(settings_file) as f:
                return json.load(f)
        wait_for(lambda: saved().get("plaque_line1") == "+998 90 123-45-67", what="the settings saved")
        self.assertEqual(list(saved()), ["source", "live", "record", "quality", "plaque_enabled", "plaque_title",
                                         "plaque_line1", "plaque_line2"])
        self.assertEqual(saved()["source"], CAMERA.url)

    def test_c_broadcast_and_recording(self):
        self.start_and_wait_live()
        self.assertEqual(self.js("[badgeLive.hidden, badgeRec.hidden, optLive.disabled, plTitle.disabled]"),
                         [False, False, True, True])
        wait_for(lambda: self.text("mFps") not in ("—", "0"), what="the frame rate")
        self.assertRegex(self.text("mRate"), r"^\d+\.\d Мбит/с$|^без задержек$|^отстаёт")
        record = self.text("lastFile").removeprefix("Запись: ")
        self.assertTrue(record.startswith(self.today_folder("Видео") + "/video_"), record)
        self.assertEqual(self.ingest.published, [KEY])
        self.stop_and_wait_idle("Эфир остановлен")
        self.assertEqual(self.text("lastFile"), "Запись сохранена: " + record)
        self.assertEqual(self.js("[badgeLive.hidden, mFps.textContent, optLive.disabled]"), [True, "—", False])

        played = probe(record)
        self.assertEqual(sorted(s["codec_type"] for s in played["streams"]), ["audio", "video"])
        self.assertEqual([(s["width"], s["height"]) for s in played["streams"] if s["codec_type"] == "video"],
                         [(1280, 720)])
        self.assertGreater(float(played["format"]["duration"]), 1.5)
        received = self.ingest.received()
        self.assertEqual(len(received), 1)
        self.assertGreater(float(probe(received[0])["format"]["duration"]), 1.5)
        wait_for(lambda: self.text("mToday") == "0 снимков, 1 видео", what="the recording counted")
        self.assertIn("Microscope: эфир запущен (live=true, record=true)", self.program.log_text())
        self.assert_no_secrets()

    def test_d_camera_lost_and_the_restart_backoff(self):
        self.js(FAST_TIMERS)
        self.addCleanup(self.js, REAL_TIMERS)
        self.type_into("sourceInput", "  " + WITH_LOGIN + " ", event="change")
        wait_for(lambda: self.js("document.getElementById('screen').classList.contains('offline')"),
                 what="the picture refused")
        wait_for(lambda: self.text("camChecked").startswith("Последняя проверка: "), what="the check time")
        self.start_and_wait_live()
        CAMERA.go_down()
        wait_for(lambda: any("Переподключаюсь через" in b for b in self.js("window.__banners")), timeout=20,
                 what="the break noticed")
        CAMERA.serve()
        wait_for(lambda: self.state() == "Остановить" and self.js("banner.hidden"), timeout=20, what="the restart")
        first = self.js("window.__banners")[0]
        self.assertTrue(first.startswith("Связь прервалась (") and first.endswith(". Переподключаюсь через 3 с…"), first)
        self.assertIn("Переподключаюсь…", self.js("window.__banners"))

        # With the key gone every restart is refused: the waits grow, with the refusal as the reason.
        self.js("molarix.invoke('microscope_key_save', {key: ''}).then(() => (window.__banners = [], 1))")
        CAMERA.go_down()
        wait_for(lambda: sum("через 30 с" in b for b in self.js("window.__banners")) >= 2, timeout=40,
                 what="the longest wait twice")
        banners = self.js("window.__banners")
        # Each countdown's first banner: the one after a launch, or the very first.
        firsts = [b for i, b in enumerate(banners) if "через" in b and (i == 0 or "через" not in banners[i - 1])]
        waits = [int(b.rsplit(" ", 2)[1]) for b in firsts]
        self.assertEqual(waits[:6], [3, 5, 10, 15, 30, 30])
        self.assertTrue(all("(Сначала сохраните ключ трансляции YouTube)" in b for b in firsts[1:]), firsts)

        # An accepted restart brings the wait back to 3 s, even when that run then fails.
        self.js(f"molarix.invoke('microscope_key_save', {{key: '{KEY}'}}).then(() => (window.__banners = [], 1))")
        wait_for(lambda: any(b.endswith("через 3 с…") for b in self.js("window.__banners")[1:]), timeout=40,
                 what="the wait back at 3 s")
        CAMERA.serve()
        wait_for(lambda: self.state() == "Остановить" and self.js("banner.hidden"), timeout=20, what="live again")
        self.js(REAL_TIMERS)
        self.stop_and_wait_idle("Эфир остановлен")
        # ffmpeg named the camera's address when it was refused: masked.
        self.assertTrue(any("http://••••@127.0.0.1" in b for b in banners + self.js("window.__banners")))
        self.assert_no_secrets()
        self.type_into("sourceInput", CAMERA.url, event="change")
        wait_for(lambda: not self.js("document.getElementById('screen').classList.contains('offline')"),
                 what="the picture back")

    def test_e_snapshots_and_the_record_key(self):
        before = self.js("mToday.textContent")
        self.js("document.activeElement.blur(), 1")
        self.press("F8")
        self.toast("Снимок сохранён")
        path = self.text("lastFile").removeprefix("Снимок: ")
        self.assertEqual(os.path.dirname(path), self.today_folder("Снимки"))
        with open(path, "rb") as f:
            self.assertEqual(f.read(2), b"\xff\xd8")
        wait_for(lambda: self.text("mToday").startswith("1 снимок"), what="the snapshot counted")
        time.sleep(1.1)
        self.press("KeyA")
        self.toast("Снимок сохранён")
        wait_for(lambda: self.text("mToday").startswith("2 снимка"), what="the second snapshot counted")
        self.assertNotEqual(before, self.text("mToday"))
        # "Открыть папку" goes through the desktop's opener; with no file manager here it may only
        # answer with the opener's error, but today's folder is there either way.
        self.click("folderBtn")
        wait_for(lambda: os.path.isdir(os.path.dirname(self.today_folder("x"))), what="today's folder")

        self.press("KeyB")
        self.toast("Запись началась")
        self.assertEqual(self.js("[badgeLive.hidden, badgeRec.hidden]"), [True, False])
        wait_for(lambda: self.text("liveTime") >= "00:02", what="the recording running")
        self.press("KeyB")
        self.toast("Запись остановлена")
        self.assertEqual(self.state(), "В эфир")

        self.start_and_wait_live(press="F9")
        self.press("KeyB")
        self.toast("Идёт эфир — остановите его кнопкой «Остановить»", bad=True)
        self.press("F9")
        self.toast("Эфир остановлен")

    def test_f_untrusted_ingest_certificate(self):
        os.makedirs(os.path.join(self.tmp.name, "other"))
        other = TestCertificate(os.path.join(self.tmp.name, "other"))
        self.ingest.front(other)
        offered = len(self.ingest.offered)
        try:
            self.js("window.__banners = [], 1")
            self.click("goBtn")
            wait_for(lambda: any("Связь прервалась" in b for b in self.js("window.__banners")), timeout=20,
                     what="the refused broadcast")
            self.click("goBtn")
            wait_for(lambda: self.state() == "В эфир", what="idle")
            self.assertEqual(len(self.ingest.offered), offered)
        finally:
            self.ingest.front(self.certificate)

    def test_f2_a_silent_camera_ends_the_run(self):
        self.js("window.__banners = [], 1")
        self.press("KeyB")
        self.toast("Запись началась")
        wait_for(lambda: self.text("mFps") not in ("—", "0"), what="the recording running")
        # The picture stalls and reconnecting is refused: ffmpeg's read times out after 5 s, its own
        # reconnects give up, and the run ends instead of hanging.
        CAMERA.go_silent(refuse_new=True)
        silent = time.monotonic()
        try:
            wait_for(lambda: any("Связь прервалась" in b for b in self.js("window.__banners")), timeout=30,
                     what="the stalled camera noticed")
            self.assertGreater(time.monotonic() - silent, 4.5)
        finally:
            CAMERA.serve()
        wait_for(lambda: self.state() == "Остановить" and self.js("banner.hidden"), timeout=20, what="restarted")
        self.press("KeyB")
        self.toast("Запись остановлена")

    def test_g_reload_and_close_during_a_stream(self):
        self.start_and_wait_live()
        record = self.text("lastFile").removeprefix("Запись: ")
        self.page.send("Page.reload")
        self.page.close()
        type(self).page = self.bridge_page()
        wait_for(lambda: self.state() == "Остановить", what="the running stream after the reload")
        CAMERA.go_down()
        wait_for(lambda: self.js("banner.hidden") is False, timeout=20, what="the break after the reload")
        CAMERA.serve()
        wait_for(lambda: self.state() == "Остановить" and self.js("banner.hidden"), timeout=30,
                 what="restarted after the reload")
        record = self.text("lastFile").removeprefix("Запись: ")
        # A few seconds of the restarted run, which the page started with the settings' quality (its
        # ffmpeg may be slow to get going on a busy machine: its own clock tells).
        restarted_at = self.clock()
        wait_for(lambda: self.clock() >= restarted_at + 2, what="two seconds of the restarted run")

        # Closing the window stops the stream first; the recording is finished properly.
        self.js("molarix.window.close(), 1")
        wait_for(lambda: not any(t.get("url", "").endswith("/bridge.html") for t in self.program.targets()),
                 timeout=20, what="the window gone")
        played = probe(record)
        self.assertEqual([(s["width"], s["height"]) for s in played["streams"] if s["codec_type"] == "video"],
                         [(1280, 720)])
        self.assertGreater(float(played["format"]["duration"]), 1.0)

    def invoke(self, command, **args):
        return self.page.evaluate(f"molarix.invoke('{command}', {json.dumps(args)})")

    def record_only(self, plate=None):
        """Starts a recording as the page would, gathering the end events from here on."""
        self.js("window.__ended ? (window.__ended.length = 0, 1) : molarix.listen('microscope-stream-ended',"
                " (e) => window.__ended.push(e.payload)).then(() => (window.__ended = [], 1))")
        return self.invoke("microscope_stream_start",
                           options={"live": False, "record": True, "quality": "720", "overlay_png": plate})

    def ended(self, timeout=20):
        [end] = wait_for(lambda: self.js("window.__ended"), timeout=timeout, what="the end of the stream")
        return end

    def test_f3_a_plate_that_is_no_picture(self):
        def videos():
            folder = self.today_folder("Видео")
            return sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        before = videos()
        answer = self.record_only(base64.b64encode("Клиника Улыбка".encode()).decode())
        self.addCleanup(self.invoke, "microscope_stream_stop")
        self.assertEqual([answer, self.invoke("microscope_stream_running"), videos()],
                         [{"err": "Плашка: это не изображение PNG"}, {"ok": False}, before])

        # Built as a PNG, but its picture does not unpack: ffmpeg waits for it and writes nothing.
        png = bytearray(base64.b64decode(TINY_PNG))
        png[41:45] = b"XXXX"
        started = time.monotonic()
        self.assertIn("ok", self.record_only(base64.b64encode(png).decode()))
        end = self.ended()
        self.assertLess(time.monotonic() - started, 15)
        self.assertEqual([end["by_user"], end["error"].split(":")[0], end["record_path"], videos(),
                          self.invoke("microscope_stream_running")],
                         [False, "ffmpeg не записал ни одного кадра за 10 секунд", None, before, {"ok": False}])

    def test_f4_a_full_and_a_read_only_desktop(self):
        if os.geteuid() != 0:
            self.skipTest("a small disk of its own needs root")
        media = os.path.join(self.desktop, "Microscope")
        os.makedirs(media, exist_ok=True)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", media], capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"no disk of its own here: {mounted.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", "-l", media], check=True)
        filler = os.path.join(media, "filler")

        def fill():
            with open(filler, "ab", buffering=0) as f:
                with self.assertRaises(OSError):
                    while True:
                        f.write(bytes(65536))
        fill()

        def left():
            return sorted(os.path.relpath(os.path.join(d, name), media) for d, _, names in os.walk(media)
                          for name in names if os.path.join(d, name) != filler)

        def attempt():
            """The page's texts for a snapshot and a recording, what they left and what today counts."""
            self.js("document.activeElement.blur(), toast.classList.remove('on'), 1")
            self.press("F8")
            wait_for(lambda: self.js("toast.classList.contains('on')"), what="the snapshot's toast")
            snap = self.js("toast.textContent")
            record = self.record_only()
            if "ok" in record:  # reported as started: wait for its end
                wait_for(lambda: not self.invoke("microscope_stream_running")["ok"], timeout=20, what="the end")
            return [snap, record, left(), self.invoke("microscope_today")]

        no_room = "На Рабочем столе нет места"
        self.assertEqual(attempt(), [no_room, {"err": no_room}, [], {"ok": {"snaps": 0, "videos": 0}}])

        os.remove(filler)
        os.makedirs(self.today_folder("Снимки"), exist_ok=True)
        os.makedirs(self.today_folder("Видео"), exist_ok=True)
        subprocess.run(["mount", "-o", "remount,ro", media], check=True)
        read_only = "Не удаётся записать на Рабочий стол: Read-only file system"
        self.assertEqual(attempt(), [read_only, {"err": read_only}, [], {"ok": {"snaps": 0, "videos": 0}}])

        # Room for a recording, until the disk fills midway: what was written stays, and counts.
        subprocess.run(["mount", "-o", "remount,rw,size=40m", media], check=True)
        record = self.record_only()["ok"]["record_path"]
        wait_for(lambda: os.path.exists(record) and os.path.getsize(record) > 20000, timeout=20,
                 what="the recording under way")
        fill()
        self.assertEqual([self.ended(), self.invoke("microscope_today")],
                         [{"by_user": False, "error": no_room, "record_path": record}, {"ok": {"snaps": 0, "videos": 1}}])
        self.assertGreater(float(probe(record)["format"]["duration"]), 0.5)


if __name__ == "__main__":
    unittest.main(verbosity=2)
