"""Shared pieces of the Microscope tab's end-to-end tests: the stand-ins (a fresh keyring, a
Desktop named by the session's user-dirs file), and the real program with its bridge page opened
from the tray."""
import json
import os
import tempfile
import time
import unittest

from harness import Page, PageHelpers, Program, TestCertificate, bridge_page, start_keyring, wait_for  # noqa: E402
from tray_watcher import TrayWatcher  # noqa: E402
from xray_fake_crm import XrayFakeCrm  # noqa: E402

BINARY = os.environ["MOLARIX_BINARY"]
DESKTOP_NAME = "Рабочий стол"


class MicroscopeStandIns(unittest.TestCase):
    """What a Microscope test runs the program against, for the class, in one temporary folder:
    a test certificate, a fresh keyring, the fake CRM server, a tray watcher and a HOME whose
    session's user-dirs file names its Desktop DESKTOP_NAME (`desktop`)."""

    DESKTOP_NAME = DESKTOP_NAME

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.certificate = TestCertificate(cls.tmp.name)
        cls.keyring = start_keyring(os.path.join(cls.tmp.name, "keyring"))
        cls.crm = XrayFakeCrm(cls.certificate)
        cls.tray = TrayWatcher()
        cls.home = os.path.join(cls.tmp.name, "home")
        config = os.path.join(cls.home, ".config")
        os.makedirs(config)
        with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
            f.write(f'XDG_DESKTOP_DIR="$HOME/{cls.DESKTOP_NAME}"\n')
        cls.desktop = os.path.join(cls.home, cls.DESKTOP_NAME)

    @classmethod
    def tearDownClass(cls):
        cls.tray.close()
        cls.crm.stop()
        cls.tmp.cleanup()


class MicroscopeCase(PageHelpers, MicroscopeStandIns):
    """One run of the program for the class, its bridge page ready as `cls.page`. Subclasses set
    SETTINGS (the tab's settings file, written before the start) and add environment through
    `environment()` and stand-ins through `extras()`."""

    SETTINGS = None

    @classmethod
    def extras(cls) -> list:
        return []

    @classmethod
    def environment(cls) -> dict:
        return {}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.closing = cls.extras()
        cls.program = Program(BINARY, cls.crm.origin, ca_file=cls.certificate.ca, home=cls.home,
                              extra_env={**cls.keyring, **cls.environment()})
        if cls.SETTINGS is not None:
            folder = os.path.join(cls.program.data_dir, "microscope")
            os.makedirs(folder)
            with open(os.path.join(folder, "settings.json"), "w") as f:
                json.dump(cls.SETTINGS, f)
        cls.program.start()
        cls.tray.click_menu_entry("Bridge")
        cls.page = cls.bridge_page()

    @classmethod
    def bridge_page(cls) -> Page:
        page = bridge_page(cls.program)
        wait_for(lambda: page.evaluate("document.getElementById('sourceInput').value").get("ok"),
                 what="the settings in the tab")
        return page

    @classmethod
    def tearDownClass(cls):
        cls.page.close()
        cls.program.stop()
        for thing in reversed(cls.closing):
            thing.close()
        super().tearDownClass()

    def type_into(self, element_id, value, event="input"):
        self.js(f"(() => {{ const e = document.getElementById('{element_id}'); e.value = {json.dumps(value)};"
                f" e.dispatchEvent(new Event('{event}')); return 1; }})()")

    def toast(self, text, bad=False, timeout=20):
        wait_for(lambda: self.js("[toast.textContent, toast.classList.contains('on'), toast.classList.contains('bad')]")
                 == [text, True, bad], timeout=timeout, what=f"the toast {text!r}")

    KEYS = {"F8": ("F8", 119, ""), "F9": ("F9", 120, ""), "KeyA": ("a", 65, "a"), "KeyB": ("b", 66, "b")}

    def press(self, code):
        """A real key press through the browser's input pipeline."""
        key, vk, text = self.KEYS[code]
        for kind in ("keyDown", "keyUp"):
            params = {"type": kind, "code": code, "key": key, "windowsVirtualKeyCode": vk}
            if kind == "keyDown" and text:
                params["text"] = text
            self.page.send("Input.dispatchKeyEvent", **params)

    def state(self):
        return self.js("goText.textContent")

    def today_folder(self, sub):
        return os.path.join(self.desktop, "Microscope", time.strftime("%Y-%m-%d"), sub)
