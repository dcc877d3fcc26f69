"""Clearing at the next start in the real program: a marker left for the start, the confirmation
window driven as a user drives it, the restart that hands over to a new first instance, and what
a full reset leaves behind (saved logins are gone from a real keyring)."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import PageServer, Program, TestCertificate, wait_for  # noqa: E402
from tray_watcher import TrayWatcher  # noqa: E402

BINARY = os.environ["MOLARIX_BINARY"]
CACHE_CLEARED = "Кэш очищен: {} МБ. Вход и сохранённые пароли сохранены."
RESET = "Все данные приложения удалены. Войдите в систему заново."


def write(path: str, size: int):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"c" * size)


def message_box_shown() -> bool:
    return bool(subprocess.run(["xdotool", "search", "--name", "^Очистка кэша$"],
                               capture_output=True, text=True).stdout.strip())


def start_keyring(home: str):
    """A real keyring on this test's private bus, kept in the test's HOME."""
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_RUNTIME_DIR=runtime)
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"throwaway-password",
                   env=env, check=True, capture_output=True, timeout=20)


class Clearing(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.crm = PageServer({"/": "<!doctype html><title>crm</title>"}, TestCertificate(self.tmp.name))
        self.home = os.path.join(self.tmp.name, "home")
        os.makedirs(self.home)
        self.programs = []

    def tearDown(self):
        for program in self.programs:
            for pid in program.instances():
                subprocess.run(["kill", str(pid)])
            program.stop()
        self.crm.close()
        self.tmp.cleanup()

    def program(self) -> Program:
        program = Program(BINARY, self.crm.origin, self.crm_ca(), home=self.home)
        self.programs.append(program)
        return program.start()

    def crm_ca(self):
        return os.path.join(self.tmp.name, "ca.pem")

    def test_a_marker_left_for_the_start_clears_the_caches(self):
        program = Program(BINARY, self.crm.origin, self.crm_ca(), home=self.home)
        cache = os.path.join(program.data_dir, "WebView2", "EBWebView", "Default", "Cache", "data_0")
        write(cache, 3 * 1024 * 1024)
        with open(os.path.join(program.data_dir, "settings.json"), "w") as f:
            f.write('{\n  "notifications_enabled": false,\n  "mobile_mode": false\n}')
        with open(os.path.join(program.data_dir, "pending_clear"), "w") as f:
            f.write("cache\n")
        # Old logs: a rolled-over one goes, the one the log goes on writing and a text file stay.
        logs = os.path.join(program.data_dir, "logs")
        month_ago = time.time() - 31 * 24 * 3600
        for name in ("Molarix.log", "Molarix.2026-11-01.log", "notes.txt"):
            write(os.path.join(logs, name), 10)
            os.utime(os.path.join(logs, name), (month_ago, month_ago))
        self.programs.append(program)
        program.start()
        wait_for(lambda: CACHE_CLEARED.format("3.0") in program.log_text(), timeout=30, what="the clearing message")
        wait_for(message_box_shown, what="the message box")
        self.assertFalse(os.path.exists(os.path.join(program.data_dir, "pending_clear")))
        self.assertFalse(os.path.exists(cache))
        self.assertTrue(os.path.exists(os.path.join(program.data_dir, "settings.json")))
        self.assertEqual(sorted(os.listdir(logs)), ["Molarix.log", "notes.txt"])

    def test_b_confirmation_window_restart_and_full_reset(self):
        start_keyring(self.home)
        tray = TrayWatcher()
        try:
            program = self.program()
            data = program.data_dir
            main = program.page(self.crm.origin)
            self.assertEqual(main.evaluate("molarix.invoke('save_login', {login: 'alice', password: 'pw'})"),
                             {"ok": None})
            self.assertEqual(main.evaluate("molarix.invoke('saved_logins')"), {"ok": ["alice"]})
            main.close()
            write(os.path.join(data, "xray", "queue", "shot.json"), 10)
            with open(os.path.join(data, "settings.json"), "w") as f:
                f.write('{\n  "notifications_enabled": false,\n  "mobile_mode": true\n}')

            # Called with no arguments at all: the caches, then a restart that hands over to a new
            # first instance, which answers on the same DevTools port.
            confirm = self.open_confirmation(tray, program)
            self.assertEqual(confirm.evaluate("document.getElementById('path').textContent"), {"ok": data})
            first = program.process
            icons = len(tray.items)
            confirm.evaluate("void setTimeout(() => molarix.invoke('confirm_clear_cache'), 50)")
            confirm.close()
            self.assertEqual(first.wait(timeout=20), 0)
            wait_for(lambda: re.search(CACHE_CLEARED.format(r"\d+\.\d"), program.log_text()), timeout=30,
                     what="the new instance's cache message")
            wait_for(lambda: len(tray.items) > icons, timeout=30, what="the new instance's tray icon")
            self.assertEqual(len(program.instances()), 1)
            self.assertTrue(os.path.exists(os.path.join(data, "settings.json")))
            self.assertEqual(self.saved_logins(program), ["alice"])
            self.quit_from_tray(tray, program)

            # The full reset through the dialog's own buttons, in a start of our own.
            program = self.program()
            program.page(self.crm.origin).close()
            # Escape closes the dialog and nothing else happens.
            confirm = self.open_confirmation(tray, program)
            confirm.evaluate("void setTimeout(() => document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})), 50)")
            confirm.close()
            wait_for(lambda: not any(t.get("url", "").endswith("/cache_confirm.html") for t in program.targets()),
                     what="the dialog closed")
            self.assertFalse(os.path.exists(os.path.join(data, "pending_clear")))
            confirm = self.open_confirmation(tray, program)
            confirm.evaluate("document.getElementById('full').click()")
            self.assertEqual(confirm.evaluate(
                "[document.getElementById('lead').textContent, document.getElementById('confirm').textContent,"
                " document.getElementById('confirm').className, document.getElementById('full').hidden]"),
                {"ok": ["Будут удалены все данные приложения: вход, настройки и сохранённые пароли. "
                        "Потребуется снова войти в систему.", "Удалить всё и перезапустить", "danger", True]})
            icons = len(tray.items)
            # Clicked after this evaluation has answered: the restart ends the page.
            confirm.evaluate("void setTimeout(() => document.getElementById('confirm').click(), 50)")
            confirm.close()
            self.assertEqual(program.process.wait(timeout=20), 0)
            wait_for(lambda: RESET in program.log_text(), timeout=30, what="the reset message")
            wait_for(lambda: len(tray.items) > icons, timeout=30, what="the next instance's tray icon")
            self.assertFalse(os.path.exists(os.path.join(data, "settings.json")))
            self.assertFalse(os.path.exists(os.path.join(data, "pending_clear")))
            self.assertTrue(os.path.exists(os.path.join(data, "xray", "queue", "shot.json")))
            self.assertTrue(os.path.exists(os.path.join(data, "logs", "Molarix.log")))
            # The saved login went with the reset.
            self.assertEqual(self.saved_logins(program), [])
            self.quit_from_tray(tray, program)
        finally:
            tray.close()

    def test_c_a_start_ended_during_the_clearing_leaves_it_to_the_next_start(self):
        data = os.path.join(self.home, ".local", "share", "Molarix")
        # A page's stored data; the engine makes its own files anew after the reset.
        cookies = os.path.join(data, "WebView2", "EBWebView", "Default", "Local Storage", "stored-before")
        write(cookies, 10)
        settings = os.path.join(data, "settings.json")
        with open(settings, "w") as f:
            f.write('{\n  "notifications_enabled": false,\n  "mobile_mode": false\n}')
        marker = os.path.join(data, "pending_clear")
        with open(marker, "w") as f:
            f.write("full")

        def marker_text():
            with open(marker) as f:
                return f.read()
        # Ended as a logout ends a process that has just started (its clearing under way), and
        # then as a shutdown that does not wait.
        for n, sig in enumerate((signal.SIGTERM, signal.SIGKILL), start=1):
            with self.subTest(signal=sig.name):
                program = Program(BINARY, self.crm.origin, self.crm_ca(), home=self.home)
                self.programs.append(program)
                program.start()
                wait_for(lambda: os.path.exists(marker) and marker_text() == "full" + "\n" * n,
                         what="the clearing taken up")
                program.end_by(sig)
                self.assertEqual(program.process.wait(timeout=10), -sig)
                self.assertTrue(os.path.exists(marker))
                self.assertTrue(os.path.exists(settings))
                self.assertTrue(os.path.exists(cookies))

        program = self.program()
        wait_for(lambda: RESET in program.log_text(), timeout=30, what="the reset message")
        wait_for(lambda: not os.path.exists(marker), what="the marker removed")
        self.assertFalse(os.path.exists(settings))
        self.assertFalse(os.path.exists(cookies))

    def saved_logins(self, program):
        main = program.page(self.crm.origin)
        answer = main.evaluate("molarix.invoke('saved_logins')")
        main.close()
        self.assertIn("ok", answer, answer)
        return answer["ok"]

    @staticmethod
    def quit_from_tray(tray, program):
        tray.click_menu_entry("Выход")
        wait_for(lambda: not program.instances(), what="the instance to quit")

    def open_confirmation(self, tray, program):
        tray.click_menu_entry("Очистить кэш")
        page = program.page("molarix://localhost/cache_confirm.html")
        wait_for(lambda: page.evaluate("document.getElementById('path').textContent") != {"ok": "—"},
                 what="the data folder in the dialog")
        return page


if __name__ == "__main__":
    unittest.main(verbosity=2)
