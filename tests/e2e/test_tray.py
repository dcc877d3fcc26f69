"""The real tray icon on a private session bus: the menu it exposes, the tooltip, a click
toggling the main window and the quit item ending the process with code 0."""
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import PageServer, Program, TestCertificate, wait_for  # noqa: E402
from tray_watcher import SilentNames, TrayWatcher  # noqa: E402

BINARY = os.environ["MOLARIX_BINARY"]

EXPECTED_MENU = [
    "⚪ Molarix - Bridge", "-", "🔔 Уведомления вкл/выкл", "Открывать при входе в систему", "🌐 Перейти на сайт",
    "📱 Мобайл режим", "-", "🧹 Очистить кэш...", "🔄 Перезапустить", "🛠 Диагностика", "-",
    "Разработчик: Molarix Lab", "О программе (v0.7.3)", "-", "Выход",
]


class Tray(unittest.TestCase):
    def test_tray_icon_menu_click_and_quit(self):
        with tempfile.TemporaryDirectory() as tmp:
            crm = PageServer({"/": "<!doctype html><title>crm</title>"}, TestCertificate(tmp))
            tray = TrayWatcher()
            program = Program(BINARY, crm.origin).start()
            try:
                page = program.page(crm.origin)
                labels = wait_for(lambda: [("-" if p.get("type") == "separator" else p.get("label", ""))
                                           for _, p in tray.menu_entries()] or None, what="the tray menu")
                self.assertEqual(labels, EXPECTED_MENU)
                checks = {p.get("label"): p.get("toggle-state") for _, p in tray.menu_entries()
                          if p.get("toggle-type") == "checkmark"}
                self.assertEqual(checks, {"🔔 Уведомления вкл/выкл": 1, "Открывать при входе в систему": 0,
                                          "📱 Мобайл режим": 0})
                self.assertEqual(tray.item_property("ToolTip")[2], "Molarix")

                page.evaluate("molarix.emit('unread-changed', {count: 5})")
                wait_for(lambda: tray.item_property("ToolTip")[2] == "Molarix — 5 непрочитанных", what="tooltip")
                page.evaluate("molarix.emit('unread-changed', {count: -1})")
                page.evaluate("molarix.emit('unread-changed', {count: 0})")
                wait_for(lambda: tray.item_property("ToolTip")[2] == "Molarix", what="tooltip back")

                visible = lambda: page.evaluate("document.visibilityState").get("ok")
                wait_for(lambda: visible() == "visible", what="the main window after the splash")
                tray.activate()
                wait_for(lambda: visible() == "hidden", what="hidden by a click")
                tray.activate()
                wait_for(lambda: visible() == "visible", what="shown by a click")

                # A minimised window is brought back by a click, not hidden: the next click hides it.
                page.evaluate("molarix.window.minimize()")
                tray.activate()
                time.sleep(1.5)
                self.assertEqual(visible(), "visible")
                tray.activate()
                wait_for(lambda: visible() == "hidden", what="hidden by the next click")
                tray.activate()
                wait_for(lambda: visible() == "visible", what="shown again")

                tray.click_menu_entry("Выход")
                self.assertEqual(program.process.wait(timeout=20), 0)
                page.close()
            finally:
                program.stop()
                tray.close()
                crm.close()


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, capture_output=True, timeout=10)


class XEmbedTray(unittest.TestCase):
    """Where no StatusNotifierItem host runs, the icon docks into an XEmbed tray, whose clicks
    come as raw button presses and releases; the program ends cleanly beside it, however it ends."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.crm = PageServer({"/": "<!doctype html><title>crm</title>"}, TestCertificate(self.tmp.name))
        self.home = os.path.join(self.tmp.name, "home")
        os.makedirs(self.home)
        self.host = subprocess.Popen([os.environ["MOLARIX_XEMBED_TRAY"]], stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.host.stdout.readline().strip(), "ready")
        self.programs = []

    def tearDown(self):
        for program in self.programs:
            program.stop()
        self.host.terminate()
        self.host.wait(timeout=10)
        self.host.stdout.close()
        self.crm.close()
        self.tmp.cleanup()

    def start_docked(self):
        """The program started, its main window shown and its icon docked: (program, page, icon)."""
        program = Program(BINARY, self.crm.origin, home=self.home).start()
        self.programs.append(program)
        page = program.page(self.crm.origin)
        docked = {}
        reader = threading.Thread(target=lambda: docked.update(icon=self.host.stdout.readline().strip()), daemon=True)
        reader.start()
        reader.join(timeout=30)
        self.assertTrue(docked.get("icon"), "the icon never docked")
        wait_for(lambda: page.evaluate("document.visibilityState").get("ok") == "visible",
                 what="the main window after the splash")
        return program, page, docked["icon"]

    def test_only_the_left_release_toggles_then_every_end_is_clean(self):
        program, page, icon = self.start_docked()
        visible = lambda: page.evaluate("document.visibilityState").get("ok")
        xdotool("mousemove", "--window", icon, "12", "12")
        for expected in ("hidden", "visible"):
            xdotool("mousedown", "1")
            time.sleep(1.0)
            self.assertNotEqual(visible(), expected, "a press toggled the window")
            xdotool("mouseup", "1")
            wait_for(lambda: visible() == expected, what=f"{expected} after the release")
        page.close()
        program.process.terminate()
        self.assertEqual(program.process.wait(timeout=20), 0, program.output_tail())

        # "Выход" from the icon's own menu: the last entry, chosen with the keyboard.
        program, page, icon = self.start_docked()
        page.close()
        shown = lambda: set(subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(program.process.pid)],
                                           capture_output=True, text=True).stdout.split())
        before = shown()
        xdotool("mousemove", "--window", icon, "12", "12", "click", "3")
        wait_for(lambda: shown() - before, what="the tray menu")
        time.sleep(0.3)
        xdotool("key", "Up", "Return")
        self.assertEqual(program.process.wait(timeout=20), 0, program.output_tail())


NOTIFY = """new Promise((resolve) => {
  const n = new Notification('Проверка', {body: 'x'});
  n.onshow = () => resolve('show');
  n.onerror = () => resolve('error');
})"""


class SilentDesktop(unittest.TestCase):
    """A tray host and a notification server that own their names and never answer: the start
    does not wait for them, the program stays reachable without a tray icon, a notification
    nobody confirmed is not reported as shown, and SIGTERM ends it at once."""

    def test_start_reach_notify_and_end(self):
        with tempfile.TemporaryDirectory() as tmp:
            crm = PageServer({"/": "<!doctype html><title>crm</title>"}, TestCertificate(tmp))
            silent = SilentNames("org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications")
            started = time.monotonic()
            program = Program(BINARY, crm.origin).start()
            try:
                page = program.page(crm.origin)
                echo = page.evaluate("(async () => { const t = performance.now();"
                                     " await molarix.invoke('test_echo', {value: 1}); return performance.now() - t; })()")
                visible = lambda: page.evaluate("document.visibilityState").get("ok")
                wait_for(lambda: visible() == "visible", timeout=40, what="the main window after the splash")
                shown = time.monotonic() - started
                print(f"first main-thread call {echo['ok']:.0f} ms; main window shown {shown:.1f} s after the start",
                      file=sys.stderr)
                self.assertLess(echo["ok"], 1000)
                self.assertLess(shown, 10)
                wait_for(lambda: "tray host does not answer" in program.log_text(), what="the tray host's silence noted")

                self.assertEqual(page.evaluate("Notification.permission"), {"ok": "granted"})
                asked = time.monotonic()
                self.assertEqual(page.evaluate(NOTIFY), {"ok": "error"})
                self.assertLess(time.monotonic() - asked, 10)

                # Without a tray icon a second launch brings the hidden main window back.
                page.evaluate("molarix.window.hide()")
                wait_for(lambda: visible() == "hidden", what="the main window hidden")
                self.assertEqual(program.launch_again(), 0)
                wait_for(lambda: visible() == "visible", what="shown by a second launch")
                page.close()

                asked = time.monotonic()
                program.process.terminate()
                self.assertEqual(program.process.wait(timeout=20), 0, program.output_tail())
                ended = time.monotonic() - asked
                print(f"SIGTERM ended the program in {ended:.2f} s", file=sys.stderr)
                self.assertLess(ended, 5)
            finally:
                program.stop()
                silent.close()
                crm.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
