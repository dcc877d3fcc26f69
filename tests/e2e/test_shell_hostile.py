"""The page interface against a hostile page, in the real program: a foreign page in the main
window freezes nothing and reads nothing meant for the CRM document; navigations that keep the
document keep its calls; events reach only documents that listen; a stalled large argument is
given up; deeply nested JSON is answered with an error; a sandboxed document at the CRM's address
has none of its permissions; floods of calls, events, boxes and log lines from one page leave the
other windows and the disk alone; pages cannot send the program's own events."""
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import PageServer, ProgramCase, bridge_page, start_keyring, wait_for  # noqa: E402
from test_shell_large import CHEAP_LOOP, STOP_LOOP, figures  # noqa: E402
from test_shell_pages import windows_named  # noqa: E402
from tray_watcher import TrayWatcher  # noqa: E402

CRM_PAGE = "<!doctype html><title>crm</title><body>CRM</body>"
# What the CRM serves as content it does not trust: the engine gives the document an opaque origin.
UPLOAD_PAGE = {"body": "<!doctype html><title>upload</title><body>upload</body>",
               "headers": {"Content-Security-Policy": "sandbox allow-scripts"}}

# Keeps `inFlight` calls made by `make()` going for `seconds`: each answer makes the next call.
FLOOD = """((make, inFlight, seconds) => {
  window.flood = {sent: 0, answered: 0, last: null, done: false};
  const end = performance.now() + seconds * 1000;
  let open = 0;
  const one = () => {
    if (performance.now() > end) { if (!open) flood.done = true; return; }
    open++;
    flood.sent++;
    make().then((v) => ['ok', v], (e) => ['err', e]).then((r) => { open--; flood.answered++; flood.last = r; one(); });
  };
  for (let i = 0; i < inFlight; i++) one();
  return 1;
})"""

# A call straight to the interface's DOM event, one listener for all answers.
RAW_MAKER = """((kind, name, args) => {
  if (!window.rawWaiting) {
    window.rawWaiting = new Map();
    window.rawNext = 2e9;
    document.addEventListener('molarix-answer', (e) => {
      const done = rawWaiting.get(e.detail.id);
      if (done) { rawWaiting.delete(e.detail.id); done(e.detail); }
    });
  }
  return () => new Promise((resolve, reject) => {
    const id = rawNext++;
    rawWaiting.set(id, (d) => (d.ok ? resolve : reject)(d.json.length > 200 ? d.json.length : JSON.parse(d.json)));
    document.dispatchEvent(new CustomEvent('molarix-call', {detail: {id: id, kind: kind, name: name, args: args}}));
  });
})"""

# 256 Ki - 2 characters: the largest argument that goes in one message, as JSON text.
ONE_PIECE = "('\"' + 'x'.repeat((1 << 18) - 4) + '\"')"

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
        "/upload.html": UPLOAD_PAGE,
    }

    @classmethod
    def extras(cls):
        cls.tray = TrayWatcher()
        cls.foreign = PageServer({"/": FOREIGN_PAGE, "/slow": {"body": FOREIGN_PAGE, "delay": 1.5}})
        keyring_home = tempfile.TemporaryDirectory()
        keyring_home.close = keyring_home.cleanup
        start_keyring(keyring_home.name)
        return [cls.tray, cls.foreign, keyring_home]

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

    def go(self, address):
        self.js(f"(location.href = {address!r}, 1)")
        wait_for(lambda: self.page.evaluate("location.href").get("ok") == address, what=address)
        wait_for(lambda: self.page.evaluate("molarix.window && 1").get("ok") == 1, what="its interface")

    def rss_mib(self):
        with open(f"/proc/{self.program.process.pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) // 1024

    def flood_waits(self, make, in_flight=1000, seconds=2.0):
        """Another window's cheap calls while this page keeps `in_flight` calls of `make` going:
        the longest wait, and the flood's own figures."""
        self.js(CHEAP_LOOP, self.bridge)
        time.sleep(0.3)
        self.js(f"{FLOOD}({make}, {in_flight}, {seconds})")
        wait_for(lambda: self.js("flood.done"), timeout=60, what="the flood's end")
        f = figures(self.js(STOP_LOOP, self.bridge))
        return f, self.js("flood")

    def test_g_opaque_origin_has_no_permissions(self):
        self.go(self.crm.origin + "/")
        self.assertIsNone(self.js("molarix.invoke('save_login', {login: 'alice', password: 'secret-1'})"))
        self.assertEqual(self.js("molarix.invoke('saved_logins')"), ["alice"])
        self.go(self.crm.origin + "/upload.html")
        self.assertEqual(self.js("self.origin"), "null")
        calls = {
            "saved_logins": "{}",
            "saved_login_sign_in": "{login: 'alice'}",
            "save_login": "{login: 'mallory', password: 'x'}",
            "forget_login": "{login: 'alice'}",
        }
        for command, args in calls.items():
            with self.subTest(command):
                self.assertEqual(self.page.evaluate(f"molarix.invoke('{command}', {args})"),
                                 {"err": f"Command {command} not allowed by ACL"})
        # Straight to the interface, past the refusal in the page's renderer: the program refuses too.
        self.assertEqual(self.js(f"{RAW_MAKER}('command', 'saved_logins', '{{}}')().catch((e) => e)"),
                         "Command saved_logins not allowed by ACL")
        self.go(self.crm.origin + "/")
        self.assertEqual(self.js("molarix.invoke('saved_logins')"), ["alice"])

    def test_h_floods_make_no_other_window_wait(self):
        self.js("""(window.floods = 0, molarix.listen('flood', () => { floods++; }).then(() => 1))""", self.bridge)
        cases = [
            ("foreign page, refused calls of 256 Ki", self.foreign.origin + "/",
             f"{RAW_MAKER}('command', 'test_echo', {ONE_PIECE})", ["err", "Command test_echo not allowed by ACL"]),
            ("foreign page, bare round trips of 256 Ki", self.foreign.origin + "/",
             f"{RAW_MAKER}('ping', '', {ONE_PIECE})", ["ok", (1 << 18) - 2]),
            ("CRM page, the program's own event to the bridge", self.crm.origin + "/",
             "() => molarix.emitTo('bridge', 'microscope-stream-progress', 'x'.repeat(262000))",
             ["err", "The event microscope-stream-progress is sent only by the program"]),
            ("CRM page, events of 262,000 characters the bridge listens for", self.crm.origin + "/",
             "() => molarix.emitTo('bridge', 'flood', 'x'.repeat(262000))", ["ok", None]),
            ("CRM page, saved_logins", self.crm.origin + "/", "() => molarix.invoke('saved_logins')", ["ok", ["alice"]]),
        ]
        longest = {}
        for what, address, make, last in cases:
            with self.subTest(what):
                if self.js("location.href") != address:
                    self.go(address)
                rss = self.rss_mib()
                f, flood = self.flood_waits(make)
                longest[what] = f["longest"]
                print(f"\n  {what}: {flood['answered']} calls, the bridge's {f['calls']} cheap calls waited"
                      f" {f['median']:.1f} ms median, {f['longest']:.1f} ms longest; RSS {rss} -> {self.rss_mib()} MiB",
                      file=sys.stderr)
                self.assertEqual(flood["last"], last)
        self.assertGreater(self.js("floods", self.bridge), 0)
        for what, ms in longest.items():
            with self.subTest(what):
                self.assertLess(ms, 100)

    def test_i_pages_cannot_send_the_programs_events(self):
        self.assertEqual(self.js("location.origin"), self.crm.origin)
        for event in ["notifications-changed", "xray-changed", "terminal-changed", "microscope-stream-progress",
                      "microscope-stream-ended"]:
            with self.subTest(event):
                for call in ("emit", "emitTo('bridge', "):
                    sent = (f"molarix.emit('{event}', {{by_user: true}})" if call == "emit" else
                            f"molarix.emitTo('bridge', '{event}', {{by_user: true, record_path: 'D:/x.mp4'}})")
                    self.assertEqual(self.page.evaluate(sent), {"err": f"The event {event} is sent only by the program"})
        self.assertEqual(self.page.evaluate("molarix.emit('unread-changed', {count: 2})"), {"ok": None})

    def test_j_log_flood_leaves_the_disk_alone(self):
        logs = os.path.join(self.program.data_dir, "logs")
        size = lambda: sum(os.path.getsize(os.path.join(logs, n)) for n in os.listdir(logs))
        before = size()
        started = time.monotonic()
        sent = self.js("""(async () => {
            const line = 'z'.repeat(990);
            let n = 0;
            for (let round = 0; round < 20; round++)
              n += (await Promise.all(Array.from({length: 1000}, () => molarix.log('error', line)))).length;
            return n;
        })()""")
        grown = size() - before
        print(f"\n  {sent} page log lines in {time.monotonic() - started:.1f} s: the log folder grew by {grown} bytes,"
              f" {len(os.listdir(logs))} files", file=sys.stderr)
        self.assertEqual(sent, 20000)
        self.assertLess(grown, 256 << 10)
        self.assertIn("window main: its pages log more than 120 lines", self.program.log_text())

    def test_k_boxes_are_bounded(self):
        self.assertEqual(self.js("location.origin"), self.crm.origin)
        boxes = lambda: len(windows_named("Molarix"))
        before = boxes()
        rss = self.rss_mib()
        started = time.monotonic()
        self.js("(() => { for (let i = 0; i < 2000; i++) alert('alert ' + i); return 1; })()")
        alerts = boxes() - before
        # Three rounds of a thousand message dialogs, each round after a forged return from the
        # back-forward cache.
        self.js("""(async () => {
            window.refusedDialogs = 0;
            for (let round = 0; round < 3; round++) {
              window.dispatchEvent(new PageTransitionEvent('pageshow', {persisted: true}));
              for (let i = 0; i < 1000; i++)
                molarix.dialog.message('dialog ' + i).catch((e) => { if (e === 'Too many dialogs at once') refusedDialogs++; });
              await new Promise((r) => setTimeout(r, 300));
            }
            return 1;
        })()""")
        time.sleep(1)
        refused = self.js("refusedDialogs")
        dialogs = boxes() - before - alerts
        print(f"\n  2,000 alerts and 3,000 dialog calls in {time.monotonic() - started:.1f} s: {alerts} alert boxes,"
              f" {dialogs} dialog boxes, RSS {rss} -> {self.rss_mib()} MiB", file=sys.stderr)
        self.assertEqual(alerts, 3)
        self.assertEqual(dialogs, 1)
        self.assertEqual(refused, 2991)
        self.assertIn("alerts of a page dropped while 3 of its boxes are open", self.program.log_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
