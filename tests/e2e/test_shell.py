"""The real program: page commands through window.molarix, refusals, events, single instance, log."""
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import PageServer, ProgramCase, wait_for  # noqa: E402


CRM_PAGE = "<!doctype html><html><head><title>fake crm</title></head><body>CRM</body></html>"


class Shell(ProgramCase):
    PAGES = {"/": CRM_PAGE, "/other": CRM_PAGE}

    @classmethod
    def extras(cls):
        cls.elsewhere = PageServer({"/": CRM_PAGE})
        return [cls.elsewhere]

    def test_commands_answer_on_both_paths(self):
        self.assertEqual(self.page.evaluate("molarix.invoke('test_echo', {value: {a: [1, 'б']}})"),
                         {"ok": {"a": [1, "б"]}})
        self.assertEqual(self.page.evaluate("molarix.invoke('test_echo_task', {value: 42})"), {"ok": 42})

    def test_refusals_reach_the_page_as_texts(self):
        cases = [
            ("molarix.invoke('no_such_command')", "Command no_such_command not found"),
            ("molarix.invoke('Test_echo', {value: 1})", "Command Test_echo not found"),
            ("molarix.invoke('test_bridge_only')", "Forbidden caller 'main'"),
            ("molarix.invoke('test_echo', {})",
             "invalid args `value` for command `test_echo`: command test_echo missing required key value"),
        ]
        for expression, text in cases:
            with self.subTest(expression):
                self.assertEqual(self.page.evaluate(expression), {"err": text})

    def test_native_event_reaches_the_page(self):
        result = self.page.evaluate("""new Promise(async (resolve) => {
            const stop = await molarix.listen('probe-event', (e) => { stop(); resolve(e.payload); });
            await molarix.invoke('test_emit', {event: 'probe-event', payload: {n: 7}});
        })""")
        self.assertEqual(result, {"ok": {"n": 7}})

    def test_page_log_lines_reach_the_log_file(self):
        self.page.evaluate("molarix.log('warn', 'e2e-line-Ж')")
        wait_for(lambda: "e2e-line-Ж" in self.program.log_text(), what="the log line")
        self.assertIn("[WARN] e2e-line-Ж", self.program.log_text())

    def test_second_launch_shows_the_first_main_window(self):
        self.page.evaluate("molarix.window.hide()")
        wait_for(lambda: self.page.evaluate("document.visibilityState") == {"ok": "hidden"}, what="hidden")
        self.assertEqual(self.program.launch_again(), 0)
        wait_for(lambda: self.page.evaluate("document.visibilityState") == {"ok": "visible"}, what="visible again")
        self.assertIsNone(self.program.process.poll())

    def dialogs(self):
        """Top-level windows titled like the program other than the main window: its message boxes."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Molarix$"],
                               capture_output=True, text=True).stdout.split()
        return [w for w in found if subprocess.run(["xdotool", "getwindowgeometry", w], capture_output=True,
                                                   text=True).stdout.find("1440x900") == -1]

    def test_alert_does_not_wait_and_confirm_does(self):
        self.page.evaluate("molarix.window.show()")
        before = len(self.dialogs())
        start = time.monotonic()
        self.assertEqual(self.page.evaluate("(alert('Проверка'), 'went on')"), {"ok": "went on"})
        self.assertLess(time.monotonic() - start, 2)
        wait_for(lambda: len(self.dialogs()) > before, what="the alert box")
        for box in self.dialogs():
            subprocess.run(["xdotool", "windowfocus", "--sync", box])
            subprocess.run(["xdotool", "key", "Return"])
        wait_for(lambda: not self.dialogs(), what="the alert closed")

        for key, answer in (("Return", True), ("Escape", False)):
            result = {}
            call = threading.Thread(target=lambda: result.update(r=self.page.evaluate("confirm('Удалить?')")))
            call.start()
            box = wait_for(lambda: (self.dialogs() or [None])[0], what="the confirm box")
            time.sleep(0.3)
            self.assertTrue(call.is_alive(), "confirm returned before the answer")
            subprocess.run(["xdotool", "windowfocus", "--sync", box])
            subprocess.run(["xdotool", "key", key])
            call.join(timeout=10)
            self.assertEqual(result.get("r"), {"ok": answer})

    def test_zz_pages_outside_the_permission_sets_are_refused(self):
        # Runs last: it navigates the main window away from the CRM origin.
        self.page.send("Page.navigate", url=self.elsewhere.origin + "/")
        wait_for(lambda: self.page.evaluate("location.origin").get("ok") == self.elsewhere.origin, what="navigation")
        wait_for(lambda: self.page.evaluate("typeof window.molarix") == {"ok": "object"}, what="window.molarix")
        self.assertEqual(self.page.evaluate("molarix.invoke('test_echo', {value: 1})"),
                         {"err": "Command test_echo not allowed by ACL"})
        self.assertEqual(self.page.evaluate("molarix.log('info', 'x')"), {"err": "Command shell:log not allowed by ACL"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
