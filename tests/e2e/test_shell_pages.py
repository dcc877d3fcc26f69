"""The page interface in the real program: answers bound to the page load that asked, the shell's
own page operations from a page in the permission sets and refused outside them, the page log
line, notifications on the session bus, and the single-instance files."""
import os
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest

from gi.repository import Gio, GLib  # Debian's python3-gi

sys.path.insert(0, os.path.dirname(__file__))
from harness import PageServer, ProgramCase, wait_for  # noqa: E402


CRM_PAGE = "<!doctype html><html><head><title>fake crm</title></head><body>CRM</body></html>"

NOTIFICATIONS_XML = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
</interface></node>"""

# Records every answer and event that reaches the page's document, before window.molarix sees it.
SNOOP = """(() => {
  window.rawMessages = [];
  for (const type of ['molarix-answer', 'molarix-event'])
    document.addEventListener(type, (e) => window.rawMessages.push(JSON.stringify(e.detail)), true);
  return 1;
})()"""


class NotificationServer:
    """A notification server on the session bus that records each Notify call."""

    def __init__(self):
        self.calls = []
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        info = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
        self.bus.register_object("/org/freedesktop/Notifications", info, self._call, None, None)
        owned = threading.Event()
        Gio.bus_own_name_on_connection(self.bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                                       lambda *_: owned.set(), None)
        self.loop = GLib.MainLoop()
        threading.Thread(target=self.loop.run, daemon=True).start()
        assert owned.wait(10)

    def _call(self, _bus, _sender, _path, _iface, _method, params, invocation):
        self.calls.append(params.unpack())
        invocation.return_value(GLib.Variant("(u)", (len(self.calls) + 40,)))

    def close(self):
        self.loop.quit()


def windows_named(title: str) -> list[str]:
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                          capture_output=True, text=True).stdout.split()


def answer_dialog(title: str, *keys: str, text: str | None = None):
    """Focuses the dialog titled `title`, types `text` into it when given, then presses `keys`."""
    def attempt():
        found = windows_named(title)
        if not found:
            return False
        steps = [["windowfocus", "--sync", found[0]]]
        if text is not None:
            steps += [["key", "ctrl+a"], ["type", "--delay", "5", text]]
        steps += [["key", k] for k in keys]
        for step in steps:
            subprocess.run(["xdotool", *step], capture_output=True)
        try:
            wait_for(lambda: not windows_named(title), timeout=3, what=f"{title} closed")
            return True
        except AssertionError:
            return False
    wait_for(attempt, timeout=30, interval=0.3, what=f"the dialog {title} answered")


class ShellPages(ProgramCase):
    PAGES = {"/": CRM_PAGE}

    @classmethod
    def extras(cls):
        cls.notifications = NotificationServer()
        cls.elsewhere = PageServer({"/": CRM_PAGE})
        cls.runtime_dir = tempfile.TemporaryDirectory()
        os.chmod(cls.runtime_dir.name, 0o700)
        os.environ["XDG_RUNTIME_DIR"] = cls.runtime_dir.name
        return [cls.notifications, cls.elsewhere, types.SimpleNamespace(close=cls.runtime_dir.cleanup)]

    def in_background(self, expression: str):
        result = {}
        thread = threading.Thread(target=lambda: result.update(r=self.page.evaluate(expression)))
        thread.start()
        return thread, result

    def test_a_reload_with_calls_in_flight(self):
        # Ten calls of the old page answer after the reload; the new page asks with the same
        # numbers. Only its own answers may reach its document, and it has no channel to read.
        self.page.evaluate("(() => { window.oldPage = true; for (let i = 0; i < 10; i++)"
                           " molarix.invoke('test_echo_after', {ms: 700, value: 'old-' + i}); return 1; })()")
        self.page.send("Page.reload")
        wait_for(lambda: self.page.evaluate("window.oldPage === undefined && typeof window.molarix") ==
                 {"ok": "object"}, what="the new page")
        self.assertEqual(self.page.evaluate("typeof qt"), {"ok": "undefined"})
        self.page.evaluate(SNOOP)
        values = self.page.evaluate("Promise.all([...Array(10)].map((_, i) => molarix.invoke('test_echo_after',"
                                    " {ms: 40 * i, value: 'new-' + i})))")
        self.assertEqual(values, {"ok": [f"new-{i}" for i in range(10)]})
        time.sleep(1.2)
        raw = self.page.evaluate("window.rawMessages")["ok"]
        self.assertTrue(any("new-9" in m for m in raw), raw[-3:])
        self.assertFalse([m for m in raw if "old-" in m])

    def test_b_same_document_navigation_keeps_its_answers(self):
        self.assertEqual(self.page.evaluate("""(async () => {
            const answer = molarix.invoke('test_echo_after', {ms: 300, value: 'kept'});
            history.pushState({}, '', '/spa/route');
            location.hash = '#tab';
            return await answer;
        })()"""), {"ok": "kept"})
        self.page.evaluate("history.replaceState({}, '', '/'), 1")

    def test_dialogs(self):
        thread, result = self.in_background("molarix.dialog.message('Сохранено', {title: 'Probe message'})")
        answer_dialog("Probe message", "Return")
        thread.join(10)
        self.assertEqual(result.get("r"), {"ok": None})

        for key, expected in (("Return", True), ("Escape", False)):
            thread, result = self.in_background("molarix.dialog.confirm('Удалить?', {title: 'Probe confirm'})")
            answer_dialog("Probe confirm", key)
            thread.join(10)
            self.assertEqual(result.get("r"), {"ok": expected})

        with tempfile.TemporaryDirectory() as folder:
            existing = os.path.join(folder, "scan.pdf")
            open(existing, "w").close()
            thread, result = self.in_background(
                "molarix.dialog.open({title: 'Probe open', filters: [{name: 'PDF', extensions: ['pdf']}]})")
            answer_dialog("Probe open", "Return", text=existing)
            thread.join(10)
            self.assertEqual(result.get("r"), {"ok": existing})

            target = os.path.join(folder, "out.txt")
            thread, result = self.in_background(f"molarix.dialog.save({{title: 'Probe save', default_path: {folder!r}}})")
            answer_dialog("Probe save", "Return", text=target)
            thread.join(10)
            self.assertEqual(result.get("r"), {"ok": target})

            thread, result = self.in_background("molarix.dialog.save({title: 'Probe cancel'})")
            answer_dialog("Probe cancel", "Escape")
            thread.join(10)
            self.assertEqual(result.get("r"), {"ok": None})

    def test_notifications_carry_the_page_options(self):
        self.assertEqual(self.page.evaluate("[Notification.permission, molarix.notification.permission()]"),
                         {"ok": ["granted", "granted"]})
        self.assertEqual(self.page.evaluate("Notification.requestPermission()"), {"ok": "granted"})
        self.assertEqual(self.page.evaluate("""new Promise((resolve) => {
            const n = new Notification('Запись', {body: 'Пациент пришёл', icon: 'dialog-information', tag: 'visit',
                                                  silent: true, requireInteraction: true});
            n.onshow = () => resolve('shown'); n.onerror = () => resolve('error');
        })"""), {"ok": "shown"})
        wait_for(lambda: self.notifications.calls, what="the notification on the bus")
        app, replaces, icon, title, body, actions, hints, timeout = self.notifications.calls[-1]
        self.assertEqual((app, replaces, icon, title, body), ("Molarix", 0, "dialog-information", "Запись", "Пациент пришёл"))
        self.assertEqual((hints.get("suppress-sound"), hints.get("resident"), timeout), (True, True, 0))
        first_id = len(self.notifications.calls) + 40
        self.page.evaluate("molarix.notification.send('Запись', {body: 'Второй', tag: 'visit'})")
        wait_for(lambda: len(self.notifications.calls) == 2, what="the second notification")
        self.assertEqual(self.notifications.calls[-1][1], first_id, "the same tag replaces the shown notice")
        # Files named by a page are not the desktop's to open: the icon and image are dropped.
        self.page.evaluate("""molarix.notification.send('Пути', {icon: '/etc/passwd',
                              image: location.origin + '/../.config/Molarix/crm-api-token'})""")
        self.page.evaluate("new Notification('Путь', {icon: 'file:///home/user/.ssh/id_rsa', image: '../id_rsa'}), 1")
        wait_for(lambda: len(self.notifications.calls) == 4, what="the notifications with paths")
        for call in self.notifications.calls[2:]:
            with self.subTest(call[3]):
                self.assertEqual(call[2], "")
                self.assertNotIn("image-path", call[6])

    def test_events_to_a_window_and_unlisten(self):
        self.assertEqual(self.page.evaluate("""(async () => {
            const got = [];
            const stop = await molarix.listen('probe', (e) => got.push(e.payload));
            await molarix.emitTo('main', 'probe', {n: 1});
            await molarix.emit('probe', {n: 2});
            await molarix.emitTo('bridge', 'probe', {n: 3});
            await new Promise((r) => setTimeout(r, 200));
            await stop();
            await molarix.emitTo('main', 'probe', {n: 4});
            await new Promise((r) => setTimeout(r, 200));
            return got;
        })()"""), {"ok": [{"n": 1}, {"n": 2}]})

    def test_reveal_takes_only_the_allowed_addresses(self):
        self.assertEqual(self.page.evaluate("molarix.reveal('file:///etc/passwd')"),
                         {"err": "Not allowed to open this address"})
        # An address of 1 Mi characters is refused before any program is started for it.
        for operation in ("open", "reveal"):
            with self.subTest(operation):
                self.assertEqual(self.page.evaluate(f"molarix.{operation}('https://example.org/' + 'a'.repeat(1 << 20))"),
                                 {"err": "The address is too long"})

    def test_page_log_line_is_cut_and_escaped(self):
        self.page.evaluate("molarix.log('warn', 'forged\\n[ERROR] line\\r\\u2028' + 'x'.repeat(2000))")
        wait_for(lambda: "forged\\n[ERROR] line\\r\\u2028" in self.program.log_text(), what="the log line")
        lines = self.program.log_text().splitlines()
        line = next(l for l in lines if "forged" in l)
        self.assertFalse(any(l.startswith("[ERROR] line") for l in lines))
        self.assertTrue(line.endswith("x" * (1000 - len("forged\n[ERROR] line\r\u2028")) + "..."), line[-30:])

    def test_single_instance_files_live_in_the_runtime_folder(self):
        names = os.listdir(self.runtime_dir.name)
        self.assertTrue(any(n.endswith(".lock") for n in names), names)
        self.assertTrue(any(n.endswith(".socket") for n in names), names)

    def test_zz_outside_the_permission_sets(self):
        # Runs last: it navigates the main window away from the CRM origin.
        self.page.send("Page.navigate", url=self.elsewhere.origin + "/")
        wait_for(lambda: self.page.evaluate("location.origin").get("ok") == self.elsewhere.origin, what="navigation")
        wait_for(lambda: self.page.evaluate("typeof window.molarix") == {"ok": "object"}, what="window.molarix")
        wait_for(lambda: self.page.evaluate("Notification.permission") == {"ok": "denied"}, what="no permission")
        cases = {
            "molarix.dialog.message('x')": "dialog_message",
            "molarix.dialog.confirm('x')": "dialog_confirm",
            "molarix.dialog.open()": "dialog_open",
            "molarix.dialog.save()": "dialog_save",
            "molarix.notification.send('x')": "notification",
            "molarix.notification.requestPermission()": "notification",
            "molarix.reveal('https://example.org/')": "reveal",
            "molarix.emitTo('main', 'probe', 1)": "emit_to",
            "molarix.listen('probe', () => {})": "listen",
        }
        for expression, operation in cases.items():
            with self.subTest(expression):
                self.assertEqual(self.page.evaluate(expression), {"err": f"Command shell:{operation} not allowed by ACL"})
        self.assertEqual(self.page.evaluate("molarix.invoke('test_echo', {value: 'x'.repeat(3 << 20)})"),
                         {"err": "Command test_echo not allowed by ACL"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
