"""The Microscope tab on a computer without ffmpeg: the camera picture still shows, the banner
names what is missing, streams and snapshots are refused with that text, and F9 does nothing."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from harness import wait_for  # noqa: E402
from microscope_page import MicroscopeCase  # noqa: E402
from mjpeg_camera import MjpegCamera  # noqa: E402

MISSING = ("На этом Mac не найден ffmpeg: без него снимки, запись и эфир с микроскопа недоступны. "
           "Изображение с камеры показывается.")
CAMERA = MjpegCamera()


class WithoutFfmpeg(MicroscopeCase):
    SETTINGS = {"source": CAMERA.url}

    @classmethod
    def extras(cls):
        return [CAMERA]

    @classmethod
    def environment(cls):
        return {"MOLARIX_TEST_FFMPEG": "/nonexistent/ffmpeg"}

    def test_refused_with_the_missing_text(self):
        wait_for(lambda: self.text("bannerText") == MISSING, what="the banner")
        self.assertEqual(self.js("[banner.hidden, goBtn.disabled, snapBtn.disabled]"), [False, True, True])
        wait_for(lambda: not self.js("document.getElementById('screen').classList.contains('offline')"),
                 what="the camera picture")
        for key in ("F8", "KeyA", "KeyB"):
            self.js("toast.classList.remove('on'), 1")
            self.press(key)
            self.toast(MISSING, bad=True)
        self.js("toast.classList.remove('on'), 1")
        self.press("F9")
        self.assertEqual([self.state(), self.js("toast.classList.contains('on')")], ["В эфир", False])
        # The commands themselves refuse, whatever the page does.
        for command, args in (("microscope_snap", {"source": CAMERA.url}),
                              ("microscope_stream_start", {"options": {"live": False, "record": True, "quality": "720"}})):
            self.assertEqual(self.page.evaluate(f"molarix.invoke('{command}', {json.dumps(args)})"), {"err": MISSING})
        self.assertFalse(os.path.exists(os.path.join(self.desktop, "Microscope")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
