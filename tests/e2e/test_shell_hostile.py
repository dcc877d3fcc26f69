"""The page interface against a hostile page, in the real program: a foreign page in the main
window freezes nothing and reads nothing meant for the CRM document; navigations that keep the
document keep its calls; events reach only documents that listen; a stalled large argument is
given up; deeply nested JSON is answered with an error."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import PageServer, ProgramCase, bridge_page, wait_for  # noqa: E402
from test_shell_large import CHEAP_LOOP, STOP_LOOP, figures  # noqa: E402
from tray_watcher import TrayWatcher  # noqa: E402

CRM_PAGE = "<!doctype html><title>crm</title><body>CRM</body>"

# The foreign page's own first script: it records every answer and event that reaches its
# document, and whether it can see a channel of its own.
FOREIGN_PAGE = """<!doctype html><title>foreign</title><script>
window.seen = [];
for (const type of ['molarix-answer', 'molarix-event'])
  document.addEventListener(type, (e) => seen.push(type + ' ' + JSON.stringify(e.detail)), true);
window.channel = typeof qt;
</script><body>foreign</body>"""

# A call sent the way a page can without window.molarix: straight to the interface's DOM event.
RAW_CALL = """((kind, name, args) => new Promise((resolve) => {
  const id = 1e9 + Math.floor(Math.random() * 1e6);
  document.addEventListener('molarix-answer', function on(e) {
    if (e.detail.id !== id) return;
    document.removeEventListener('molarix-answer', on);
    resolve([e.detail.ok, JSON.parse(e.detail.json)]);
  });
  document.dispatchEvent(new CustomEvent('molarix-call', {detail: {id: id, kind: kind, name: name, args: args}}));
}))"""

BIG = 80 << 20  # characters: two of them do not fit in what one window may have on its way in


class HostilePages(ProgramCase):
    PAGES = {
        "/": CRM_PAGE,
        "/nocontent": {"status": 204},
        "/report.bin": {"body": "x" * 1000, "headers": {"Content-Type": "application/octet-stream",
                                                          "Content-Disposition": "attachment; filename=report.bin"}},
    }

    @classmethod
    def extras(cls):
        cls.tray = TrayWatcher()
        cls.foreign = PageServer({"/": FOREIGN_PAGE, "/slow": {"body": FOREIGN_PAGE, "delay": 1.5}})
        return [cls.tray, cls.foreign]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tray.click_menu_entry("Bridge")
        cls.bridge = bridge_page(cls.program)
        cls.closing.append(cls.bridge)

    def js(self, expression, page=None):
        result = (page or self.page).evaluate(expression)
        self.assertIn("ok", result, result)
        return result["ok"]

    def test_a_navigation_that_keeps_the_document_keeps_its_calls(self):
        self.js("(window.marker = 'same document', window.big = 'A'.repeat(8 << 20), 1)")
        for target in ("/nocontent", "/report.bin"):
            with self.subTest(target):
                answers = self.js(f"""(async () => {{
                    const small = molarix.invoke('test_echo_after', {{ms: 800, value: 'kept'}});
                    const large = molarix.invoke('test_length', {{value: window.big}});
                    const a = document.createElement('a');
                    a.href = '{target}';
                    document.body.appendChild(a);
                    a.click();
                    return [await small, await large, window.marker];
                }})()""")
                self.assertEqual(answers, ["kept", 8 << 20, "same document"])

    def test_b_deeply_nested_json_is_answered_with_an_error(self):
        deep = lambda depth: f"'['.repeat({depth}) + ']'.repeat({depth})"
        cases = {
            "emit, 60,000 arrays": ("shell", "emit", f"'{{\"event\":\"deep\",\"payload\":' + {deep(60000)} + '}}'"),
            "notification options, 200,000 deep":
                ("shell", "notification", f"'{{\"op\":\"notify\",\"title\":\"x\",\"options\":{{\"body\":' + {deep(200000)} + '}}}}'"),
            "command argument, 100,000 deep": ("command", "test_echo", f"'{{\"value\":' + {deep(100000)} + '}}'"),
        }
        for what, (kind, name, args) in cases.items():
            with self.subTest(what):
                self.assertEqual(self.js(f"{RAW_CALL}('{kind}', '{name}', {args})"), [False, "invalid arguments"])
        # Through window.molarix the page's own serialiser may refuse first; an error either way.
        self.assertIn("err", self.page.evaluate(
            "(() => { let v = []; for (let i = 0; i < 60000; i++) v = [v]; return molarix.emit('deep', v); })()"))
        self.assertEqual(self.js("molarix.invoke('test_echo', {value: 'alive'})"), "alive")
        self.assertIsNone(self.program.process.poll())

    def test_c_stalled_argument_is_given_up(self):
        # The page's renderer stops for longer than the quiet time while its argument is on the
        # way; the program gives it up and the window takes the next large one.
        self.js(f"""(() => {{
            window.big = 'A'.repeat({BIG});
            window.first = molarix.invoke('test_length', {{value: window.big}}).then((v) => ['ok', v], (e) => ['err', e]);
            setTimeout(() => {{ const end = performance.now() + 32000; while (performance.now() < end); }}, 20);
            return 1;
        }})()""")
        time.sleep(33)
        self.assertEqual(self.js("window.first"), ["err", "The call was interrupted"])
        self.assertIn("argument given up, its pieces stopped coming", self.program.log_text())
        self.assertEqual(self.js("molarix.invoke('test_length', {value: window.big})"), BIG)
        self.js("(window.big = null, 1)")

    def test_d_answer_never_reaches_the_next_document(self):
        # The CRM document goes to a slow foreign page and, meanwhile, makes a call that answers
        # after the foreign document is there.
        self.js(f"""(() => {{
            location.href = '{self.foreign.origin}/slow';
            setTimeout(() => {{
                molarix.invoke('test_echo_after', {{ms: 2500, value: 'meant-for-crm'}});
                molarix.log('info', 'crm document still calling');
            }}, 300);
            return 1;
        }})()""")
        wait_for(lambda: self.page.evaluate("location.origin").get("ok") == self.foreign.origin, what="the foreign page")
        time.sleep(3.5)
        self.assertEqual(self.js("window.channel"), "undefined")
        self.assertEqual(self.js("typeof qt"), "undefined")
        # The late calls were the CRM document's, admitted as such: its log line is there.
        self.assertIn("crm document still calling", self.program.log_text())
        self.assertFalse([m for m in self.js("window.seen") if "meant-for-crm" in m])

    def test_e_events_reach_only_documents_that_listen(self):
        # Runs on the foreign page that the test before left in the main window.
        self.assertEqual(self.js("location.origin"), self.foreign.origin)
        self.assertEqual(self.page.evaluate("molarix.listen('notifications-changed', () => {})"),
                         {"err": "Command shell:listen not allowed by ACL"})
        self.js("""(window.got = [], Promise.all(['notifications-changed', 'probe'].map((name) =>
            molarix.listen(name, (e) => window.got.push([name, e.payload])))).then(() => 1))""", self.bridge)
        self.js("(window.seen.length = 0, 1)")
        for _ in range(2):
            self.tray.click_menu_entry("Уведомления")
        self.js("molarix.emit('probe', 1)", self.bridge)
        self.js("molarix.emitTo('main', 'probe', 2)", self.bridge)
        wait_for(lambda: len(self.js("window.got", self.bridge)) == 3, what="the bridge's own events")
        self.assertEqual([name for name, _ in self.js("window.got", self.bridge)],
                         ["notifications-changed", "notifications-changed", "probe"])
        time.sleep(0.5)
        self.assertEqual(self.js("window.seen"), [])

    def test_f_foreign_page_freezes_nothing(self):
        # Four calls of 64 Mi characters from the foreign page, three through window.molarix and
        # one straight to the interface's event: the bridge window's cheap calls go on.
        self.assertEqual(self.js("location.origin"), self.foreign.origin)
        self.js("(window.huge = 'x'.repeat(64 << 20), 1)")
        self.js(CHEAP_LOOP, self.bridge)
        time.sleep(0.3)
        started = time.monotonic()
        answers = [self.page.evaluate("molarix.invoke('test_echo', {value: window.huge})") for _ in range(3)]
        answers.append({"err": self.js(f"{RAW_CALL}('command', 'test_echo', window.huge)")[1]})
        took = time.monotonic() - started
        waits = self.js(STOP_LOOP, self.bridge)
        self.assertEqual(answers, [{"err": "Command test_echo not allowed by ACL"}] * 4)
        f = figures(waits)
        print(f"\n  foreign page, 4 x 64 Mi characters in {took:.1f} s: {f['calls']} cheap calls,"
              f" median {f['median']:.1f} ms, longest {f['longest']:.1f} ms", file=sys.stderr)
        self.assertLess(f["longest"], 50)


if __name__ == "__main__":
    unittest.main(verbosity=2)
