"""The main window's page script in the real web engine: what reaches the log, and the keys and
menu it keeps from the page."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import ProgramCase, ReservedPort, wait_for  # noqa: E402


CRM_PAGE = """<!doctype html><html><head><title>fake crm</title>
<script>
  window.seenKeys = [];
  window.addEventListener('keydown', (e) => window.seenKeys.push((e.ctrlKey ? 'Ctrl+' : '') + (e.shiftKey ? 'Shift+' : '') + e.key));
  sessionStorage.loads = String(Number(sessionStorage.loads || 0) + 1);
</script></head><body>CRM</body></html>"""


class MainPageScript(ProgramCase):
    PAGES = {"/": CRM_PAGE, "/api.php": (409, "{}"), "/fail": (500, "x")}

    def logged(self, text, timeout=10):
        wait_for(lambda: text in self.program.log_text(), timeout=timeout, what=repr(text))

    def settle(self):
        # A marker line: everything the page sent before it has reached the log.
        marker = f"marker-{time.monotonic_ns()}"
        self.page.evaluate(f"molarix.log('info', '{marker}')")
        self.logged(marker)

    def test_page_errors_and_rejections(self):
        self.page.evaluate("setTimeout(() => { throw new Error('boom-1') }, 0), 1")
        self.logged("[ERROR] JS: Uncaught Error: boom-1 @ ")
        self.page.evaluate("Promise.reject(new Error('rejected-2')), 1")
        self.logged("[ERROR] Promise: rejected-2")
        self.page.evaluate("Promise.reject('plain-3'), 1")
        self.logged("[ERROR] Promise: plain-3")
        self.page.evaluate("Promise.reject(new Error('x internal_toggle_devtools')), "
                           "Promise.reject(new Error('Command y not allowed by ACL')), 1")
        self.settle()
        self.assertNotIn("internal_toggle_devtools", self.program.log_text())
        self.assertNotIn("Command y not allowed", self.program.log_text())

    def test_console_error_objects_and_the_length_cut(self):
        self.page.evaluate("console.error('obj', {a: 1, b: [2]}, 3), 1")
        self.logged('[ERROR] Console: obj {"a":1,"b":[2]} 3')
        self.page.evaluate("console.error('L' + 'x'.repeat(1499)), 1")
        self.logged("[ERROR] Console: L")
        line = next(l for l in self.program.log_text().splitlines() if "Console: Lxx" in l)
        self.assertTrue(line.endswith("x" * (1000 - len("Console: L")) + "..."), line[-20:])

    def test_fetch_wrapper(self):
        self.assertEqual(self.page.evaluate("[String(window.fetch), window.fetch.name]"),
                         {"ok": ["function fetch() { [native code] }", "fetch"]})
        self.page.evaluate("fetch('/api.php?action=save').then(r => r.status)")
        self.page.evaluate("fetch('/api.php?action=list').then(r => r.status)")
        self.page.evaluate("fetch('/fail').then(r => r.status)")
        self.logged("[WARN] HTTP 409: /api.php?action=list")
        self.logged("[WARN] HTTP 500: /fail")
        self.assertNotIn("action=save", self.program.log_text())

        unused = ReservedPort()
        self.addCleanup(unused.close)
        dead = f"http://127.0.0.1:{unused.port}/gone"
        for n in range(3):
            self.assertIn("err", self.page.evaluate(f"fetch('{dead}?n={n}')"))
        self.logged(f"[ERROR] Network unstable: 3 fetches failed in last 60s (last url: {dead}?n=2)")
        self.assertIn("err", self.page.evaluate(f"fetch('{dead}?n=3')"))
        self.settle()
        self.assertEqual(self.program.log_text().count("Network unstable"), 1)

    def test_keys_and_context_menu(self):
        def press(key, ctrl=False, shift=False):
            self.page.evaluate(f"document.body.dispatchEvent(new KeyboardEvent('keydown', "
                               f"{{key: '{key}', ctrlKey: {str(ctrl).lower()}, shiftKey: {str(shift).lower()}, "
                               f"bubbles: true, cancelable: true}})), 1")
        self.page.evaluate("window.seenKeys.length = 0")
        for key in ("I", "j", "C", "k"):
            press(key, ctrl=True, shift=True)
        press("u", ctrl=True)
        press("F12")
        press("a")
        press("I", shift=True)
        self.assertEqual(self.page.evaluate("window.seenKeys"), {"ok": ["a", "Shift+I"]})
        self.assertEqual(self.page.evaluate(
            "(() => { const e = new MouseEvent('contextmenu', {bubbles: true, cancelable: true});"
            " document.body.dispatchEvent(e); return e.defaultPrevented; })()"), {"ok": True})

        loads = int(self.page.evaluate("sessionStorage.loads")["ok"])
        press("F5")
        wait_for(lambda: self.page.evaluate("sessionStorage.loads").get("ok") == str(loads + 1), what="reload")


if __name__ == "__main__":
    unittest.main(verbosity=2)
