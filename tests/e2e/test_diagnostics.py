"""The diagnostics code window reached by the global shortcut under a real X server, the unlock
against a local CRM with every kind of answer and the lock-out, then the diagnostics window: its
report, the log tail, "copy all" on the real clipboard and the support code file."""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from desk_fake_crm import DeskFakeCrm  # noqa: E402
from harness import Page, Program, TestCertificate, wait_for  # noqa: E402

BINARY = os.environ["MOLARIX_BINARY"]
MACHINE = "719d904d75165dda"  # FNV-1a of "RECEPTION-PC-Дилноза"
ANSWERS = {"11111111": (403, "{}"), "22222222": (200, '{"ok":true}'), "33333333": (500, ""),
           "44444444": (429, ""), "55555555": (200, '{"ok":"true"}')}


def press(keys: str):
    subprocess.run(["xdotool", "key", "--clearmodifiers", keys], check=True, timeout=10)


def focus_window(title: str):
    """Without a window manager under Xvfb, a new window gets the keyboard focus only when asked."""
    found = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], capture_output=True, text=True, timeout=10)
    subprocess.run(["xdotool", "windowfocus", "--sync", found.stdout.split()[-1]], check=True, timeout=10)


class Diagnostics(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.crm = DeskFakeCrm(TestCertificate(self.tmp.name))
        self.crm.redeem = lambda body: ANSWERS.get(json.loads(body)["code"], (400, "{}"))
        self.program = Program(BINARY, self.crm.origin, ca_file=os.path.join(self.tmp.name, "ca.pem"),
                               extra_env={"COMPUTERNAME": "RECEPTION-PC", "USERNAME": "Дилноза"}).start()
        self.pages = []

    def tearDown(self):
        for page in self.pages:
            page.close()
        self.program.stop()
        self.crm.close()
        self.tmp.cleanup()

    def window_page(self, name: str) -> Page:
        page = self.program.page(f"molarix://localhost/{name}")
        self.pages.append(page)
        return page

    def has_page(self, name: str) -> bool:
        return any(t.get("url", "").endswith("/" + name) for t in self.program.targets())

    def submit(self, page: Page, code: str) -> str:
        """Types a code, presses Enter and gives the error line once the call has ended."""
        page.evaluate(f"(() => {{ const f = document.getElementById('code'); f.value = {json.dumps(code)};"
                      " f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'})); })()")
        wait_for(lambda: page.evaluate("document.getElementById('open').disabled").get("ok") is False,
                 what="the check to end")
        return page.evaluate("document.getElementById('error').textContent")["ok"]

    def test_shortcut_unlock_report_and_support_code(self):
        main = self.program.page(self.crm.origin)
        self.pages.append(main)
        wait_for(lambda: main.evaluate("document.visibilityState").get("ok") == "visible", what="the main window")
        self.assertNotIn("shortcut", self.program.log_text())

        press("ctrl+shift+F10")
        time.sleep(1.5)
        self.assertFalse(self.has_page("password.html"))
        press("super+shift+F10")
        code_page = self.window_page("password.html")
        self.assertEqual(code_page.evaluate("document.title")["ok"], "Molarix — Код диагностики")
        self.assertEqual(code_page.evaluate("document.activeElement.id")["ok"], "code")

        self.assertEqual(self.submit(code_page, "1234 567"), "Код — 8 цифр")
        self.assertEqual(self.submit(code_page, "3333 3333"), "Сервер ответил 500 — диагностика недоступна")
        self.assertEqual(self.submit(code_page, "4444-4444"), "Слишком много попыток — подождите 15 минут")
        for code in ("1111 1111", "5555 5555"):
            self.assertEqual(self.submit(code_page, code), "Код не подходит, уже использован или устарел")
            self.assertEqual(code_page.evaluate("document.getElementById('code').value")["ok"], "")
        redeems = self.crm.received("POST", "/api.php")
        self.assertEqual(len(redeems), 4)
        self.assertEqual(redeems[0]["query"], "action=desktop_access_redeem")
        self.assertEqual(redeems[-1]["body"],
                         b'{"code":"55555555","machine":"' + MACHINE.encode() + b'","purpose":"diagnostics"}')

        # Two rejections so far and errors do not count: this code goes to the server.
        code_page.evaluate("document.getElementById('code').value = '2222 2222'")
        code_page.evaluate("document.getElementById('open').click(), 1")
        wait_for(lambda: not self.has_page("password.html"), what="the code window to close")
        diag = self.window_page("diagnostics.html")
        wait_for(lambda: diag.evaluate("document.getElementById('version').textContent").get("ok") == "0.7.3",
                 what="the first report")
        cards = diag.evaluate("""(() => Object.fromEntries(['platform', 'agent', 'online', 'mainUrl', 'mainVisible',
            'cacheDir', 'logDir', 'notifications', 'mobile', 'bridge', 'cacheSize']
            .map((id) => [id, document.getElementById(id).textContent])))()""")["ok"]
        data_dir = self.program.data_dir
        self.assertEqual(cards["platform"], f"linux ({os.uname().machine})")
        self.assertIn("MolarixDesktop/0.7.3", cards["agent"])
        self.assertEqual(cards["mainUrl"], self.crm.origin + "/")
        self.assertEqual(cards["mainVisible"], "Видимо")
        self.assertEqual(cards["cacheDir"], data_dir)
        self.assertEqual(cards["logDir"], os.path.join(data_dir, "logs"))
        self.assertEqual((cards["notifications"], cards["mobile"], cards["bridge"]),
                         ("Включены", "Выключен (1440×900)", "Остановлен"))
        self.assertRegex(cards["cacheSize"], r"^\d+\.\d МБ$")
        tail = diag.evaluate("molarix.invoke('get_diagnostics').then((d) => d.log_tail)")["ok"]
        self.assertTrue(any("Диагностика: код отклонён" in line for line in tail), tail)
        self.assertTrue(any("Диагностика: код принят" in line for line in tail), tail)
        self.assertEqual(diag.evaluate("molarix.invoke('get_log_path')")["ok"], os.path.join(data_dir, "logs"))
        self.assertEqual(diag.evaluate("molarix.invoke('open_main_devtools')")["ok"], False)

        focus_window("Molarix — Диагностика")
        wait_for(lambda: diag.evaluate("document.hasFocus()")["ok"], what="the diagnostics window's focus")
        diag.evaluate("document.getElementById('copyAll').click(), 1")
        wait_for(lambda: diag.evaluate("document.getElementById('toast').textContent")["ok"] == "Скопировано (с логами)",
                 what="the copy toast")
        copied = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, text=True,
                                timeout=10).stdout
        lines = copied.split("\n")
        self.assertEqual(lines[:3], ["Molarix — Диагностика", "", "Версия Molarix:  0.7.3"])
        self.assertIn(f"Папка данных:    {data_dir}", lines)
        self.assertIn("Окно видимо:     да", lines)
        self.assertIn("Bridge:          Остановлен", lines)
        self.assertIn("--- Последние логи ---", lines)

        diag.evaluate("document.getElementById('support').click(), 1")
        code = wait_for(lambda: re.fullmatch(r"\d{3}-\d{3}", diag.evaluate(
            "document.getElementById('supportCode').textContent")["ok"]) and
            diag.evaluate("document.getElementById('supportCode').textContent")["ok"], what="a support code")
        self.assertEqual(diag.evaluate("document.getElementById('snapshotsDir').textContent")["ok"],
                         os.path.join(data_dir, "snapshots"))
        with open(os.path.join(data_dir, "snapshots", code + ".txt"), encoding="utf-8") as f:
            text = f.read()
        self.assertRegex(text, r"^Support code: " + code + r"\nCreated: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\n"
                         r"Machine: " + MACHINE + r"\nVersion: 0\.7\.3\n$")
        diag.evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})), 1")
        self.assertFalse(diag.evaluate("document.getElementById('backdrop').classList.contains('open')")["ok"])

        # The lock-out: a third rejection since the acceptance, then the wait text without a request.
        press("super+shift+F10")
        code_page = self.window_page("password.html")
        for _ in range(3):
            self.assertEqual(self.submit(code_page, "11111111"), "Код не подходит, уже использован или устарел")
        before = len(self.crm.received("POST"))
        self.assertRegex(self.submit(code_page, "22222222"), r"^Подождите (30|29|28) сек перед следующей попыткой$")
        self.assertEqual(len(self.crm.received("POST")), before)


class WithoutX11(unittest.TestCase):
    def test_the_log_says_once_that_the_shortcut_is_not_there(self):
        with tempfile.TemporaryDirectory() as tmp:
            crm = DeskFakeCrm(TestCertificate(tmp))
            program = Program(BINARY, crm.origin, extra_env={"QT_QPA_PLATFORM": "offscreen"}).start()
            try:
                wait_for(lambda: "Super+Shift+F10" in program.log_text(), what="the shortcut's log line")
                time.sleep(1)
                log = program.log_text()
                self.assertEqual(log.count("Super+Shift+F10"), 1)
                self.assertIn("Diagnostics shortcut Super+Shift+F10 not registered: the display is not X11", log)
            finally:
                program.stop()
                crm.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
