"""The splash card, the bridge window and its page frame, idling and restarting, in the real
program driven from its tray."""
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import PageServer, Program, ProgramCase, TestCertificate, bridge_page, wait_for  # noqa: E402
from tray_watcher import TrayWatcher  # noqa: E402

BINARY = os.environ["MOLARIX_BINARY"]


TABS = """(() => {
  const got = [];
  let refreshed = 0;
  window.xrayRefresh = () => refreshed++;
  document.addEventListener('bridge-tab', (e) => got.push(e.detail));
  const state = () => ['viewMicro', 'viewXray', 'viewTerm'].map((id) => document.getElementById(id).hidden ? 0 : 1).join('')
    + '/' + [...document.querySelectorAll('[data-tab]')].map((t) => t.classList.contains('active') ? 1 : 0).join('');
  const seen = [state()];
  for (const name of ['xray', 'term', 'micro']) {
    document.querySelector('[data-tab=' + name + ']').click();
    seen.push(name + ':' + state() + ':' + refreshed);
  }
  return {seen, got};
})()"""


def visible_windows(pid: int) -> set[str]:
    return set(subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                              capture_output=True, text=True).stdout.split())


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Windows(ProgramCase):
    OPEN_PAGE = False

    @classmethod
    def extras(cls):
        cls.tray = TrayWatcher()
        return [cls.tray]

    def test_a_splash_card_then_the_main_window(self):
        splash = wait_for(lambda: next((t for t in self.program.targets()
                                        if t.get("url", "").endswith("/splash-macos.html")), None), what="splash")
        self.assertEqual(splash["url"], "molarix://localhost/splash-macos.html")
        # The card's rounded corners need a window with an alpha channel around a clear page.
        card = wait_for(lambda: next((w for w in visible_windows(self.program.process.pid)
                                      if "520x188" in subprocess.run(["xdotool", "getwindowgeometry", w],
                                                                     capture_output=True, text=True).stdout), None),
                        what="the splash card's window")
        self.assertIn("Depth: 32", subprocess.run(["xwininfo", "-id", card], capture_output=True, text=True).stdout)
        main = self.program.page(self.crm.origin)
        wait_for(lambda: main.evaluate("document.visibilityState") == {"ok": "visible"}, what="main shown")
        wait_for(lambda: not any(t.get("url", "").endswith("/splash-macos.html") for t in self.program.targets()),
                 what="the splash card closed")
        main.close()

    def test_b_bridge_window_frame_and_tabs(self):
        self.tray.click_menu_entry("Bridge")
        page = bridge_page(self.program)
        self.assertEqual(page.evaluate("document.title"), {"ok": "Molarix - Bridge"})
        result = page.evaluate(TABS)["ok"]
        self.assertEqual(result["seen"], ["100/100", "xray:010/010:1", "term:001/001:1", "micro:100/100:1"])
        self.assertEqual(result["got"], ["xray", "term", "micro"])
        labels = [p.get("label") for _, p in self.tray.menu_entries()]
        self.assertEqual(labels[0], "🟢 Molarix - Bridge")
        self.assertEqual(page.evaluate("molarix.invoke('test_bridge_only')"), {"ok": "bridge"})

        # A right click on the page opens no browser menu of navigation and page actions.
        pid = self.program.process.pid
        bridge = next(w for w in visible_windows(pid) if "Molarix - Bridge" in subprocess.run(
            ["xdotool", "getwindowname", w], capture_output=True, text=True).stdout)
        before = visible_windows(pid)
        subprocess.run(["xdotool", "mousemove", "--window", bridge, "640", "500", "click", "3"])
        time.sleep(0.7)
        self.assertEqual(visible_windows(pid), before)

        # A second choice brings the same window forward; closing it clears the tray's mark.
        self.tray.click_menu_entry("Bridge")
        time.sleep(0.5)
        self.assertEqual(sum(t.get("url", "").endswith("/bridge.html") for t in self.program.targets()), 1)
        page.evaluate("document.querySelector('[data-tab=term]').click(), 1")
        page.evaluate("setTimeout(() => molarix.window.close(), 50), 1")
        wait_for(lambda: [p.get("label") for _, p in self.tray.menu_entries()][0] == "⚪ Molarix - Bridge",
                 what="the tray after closing")
        page.close()
        self.tray.click_menu_entry("Bridge")
        page = bridge_page(self.program)
        self.assertEqual(page.evaluate("document.querySelector('[data-tab].active').dataset.tab"), {"ok": "micro"})
        page.evaluate("setTimeout(() => molarix.window.close(), 50), 1")
        page.close()

    def test_c_idle_process_sleeps(self):
        time.sleep(2)
        pid = self.program.process.pid
        before = cpu_seconds(pid)
        time.sleep(5)
        used = cpu_seconds(pid) - before
        self.assertLess(used, 0.25, f"{used:.2f} s of CPU in 5 s of idling")

    def test_d_restart_starts_a_new_first_instance(self):
        old = self.program.process
        items_before = len(self.tray.items)
        self.tray.click_menu_entry("Перезапустить")
        self.assertEqual(old.wait(timeout=20), 0)
        # The new process shows up with a tray icon of its own (its DevTools port may still have
        # been held by the old one, so it is reached through the tray only).
        wait_for(lambda: len(self.tray.items) > items_before, timeout=30, what="the new instance's tray icon")
        pids = self.program.instances()
        self.assertEqual(len(pids), 1, pids)
        self.assertNotEqual(pids[0], old.pid)
        self.tray.click_menu_entry("Выход")
        wait_for(lambda: not self.program.instances(), what="the new instance to quit")


class SmallScreen(unittest.TestCase):
    """A common clinic laptop's 1366 by 768 screen, smaller than the main and bridge windows: every
    window the program shows lies wholly on it, the mobile switch included; the toolkit's own
    dialogs speak Russian and the folder picker starts in the saved folder, else the home folder."""

    SCREEN = (1366, 768)

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % self.SCREEN,
                                      "-nolisten", "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            self.display = ":" + f.readline().strip()
        self.crm = PageServer({"/": "<!doctype html><title>crm</title>"}, TestCertificate(self.tmp.name))
        self.tray = TrayWatcher()
        self.program = Program(BINARY, self.crm.origin, extra_env={"DISPLAY": self.display})
        self.saved_folder = os.path.join(self.program.home, "DENTWIN")
        os.makedirs(self.saved_folder)
        os.makedirs(os.path.join(self.program.data_dir, "xray"))
        with open(os.path.join(self.program.data_dir, "xray", "settings.json"), "w") as f:
            json.dump({"enabled": False, "device": "dentwin", "folder": self.saved_folder}, f)
        self.program.start()

    def tearDown(self):
        self.program.stop()
        self.tray.close()
        self.crm.close()
        self.xvfb.terminate()
        self.xvfb.wait(timeout=10)
        self.tmp.cleanup()

    def xdotool(self, *args):
        try:
            return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=10,
                                  env=dict(os.environ, DISPLAY=self.display)).stdout
        except subprocess.TimeoutExpired:  # focus waited for on a window that went away
            return ""

    def frames(self):
        """{window title: (x, y, width, height)} of the program's visible windows."""
        found = {}
        for w in self.xdotool("search", "--onlyvisible", "--pid", str(self.program.process.pid)).split():
            geometry = self.xdotool("getwindowgeometry", w)
            at = re.search(r"Position: (-?\d+),(-?\d+).*Geometry: (\d+)x(\d+)", geometry, re.S)
            if at:
                found[self.xdotool("getwindowname", w).strip()] = tuple(int(v) for v in at.groups())
        return found

    def assert_on_screen(self, title, size=None):
        frame = wait_for(lambda: self.frames().get(title), what=f"the window {title!r}")
        if size:
            frame = wait_for(lambda: (f := self.frames().get(title)) and f[2:] == size and f, what=f"{title!r} at {size}")
        x, y, width, height = frame
        self.assertTrue(x >= 0 and y >= 0 and x + width <= self.SCREEN[0] and y + height <= self.SCREEN[1],
                        f"{title!r} at {frame} is not wholly on the {self.SCREEN} screen")
        return frame

    def test_every_window_on_the_screen(self):
        self.assert_on_screen("Molarix")  # the splash card first, then the main window of the same title
        main = self.program.page(self.crm.origin)
        wait_for(lambda: main.evaluate("document.visibilityState") == {"ok": "visible"}, what="main shown")
        self.assertEqual(self.assert_on_screen("Molarix", (1366, 768)), (0, 0, 1366, 768))

        self.tray.click_menu_entry("Мобайл")
        self.assertEqual(self.assert_on_screen("Molarix", (414, 768)), (476, 0, 414, 768))
        self.tray.click_menu_entry("Мобайл")
        self.assert_on_screen("Molarix", (1366, 768))
        main.close()

        self.tray.click_menu_entry("Bridge")
        bridge = bridge_page(self.program)
        self.assertEqual(self.assert_on_screen("Molarix - Bridge", (1280, 768)), (43, 0, 1280, 768))

        # The toolkit's folder picker, in Russian, starting in the saved folder while it exists
        # and in the home folder once it is gone: Enter takes the folder it starts in.
        for expected in (self.saved_folder, self.program.home):
            picked = {}
            call = threading.Thread(target=lambda: picked.update(r=bridge.evaluate("molarix.invoke('xray_pick_folder')")))
            call.start()
            title = wait_for(lambda: next((t for t in self.frames() if t not in ("Molarix", "Molarix - Bridge")), None),
                             what="the folder picker")
            self.assertEqual(title, "Найти каталог")
            self.assert_on_screen(title)

            def answered():
                # A key sent while the dialog is still settling may be lost: sent again until taken.
                self.xdotool("search", "--onlyvisible", "--name", title, "windowfocus", "--sync", "key", "Return")
                call.join(timeout=1)
                return not call.is_alive()
            wait_for(answered, what="the picker answered")
            self.assertEqual(picked.get("r"), {"ok": expected})
            if os.path.isdir(self.saved_folder):
                os.rmdir(self.saved_folder)
        bridge.close()

        self.tray.click_menu_entry("Выход")
        self.assertEqual(self.program.process.wait(timeout=20), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
