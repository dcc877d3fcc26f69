"""The real program against a real keyring daemon that is stopped, locked with an unlock prompt
nobody answers, or missing: no window waits for it, every keychain command answers an error
(never "nothing saved"), the end signal ends the program at once, and the data are there when
the keyring answers again."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from gi.repository import Gio, GLib  # Debian's python3-gi

sys.path.insert(0, os.path.dirname(__file__))
from harness import Page, Program, TestCertificate, PageServer, bridge_page, start_keyring, wait_for  # noqa: E402
from tray_watcher import TrayWatcher  # noqa: E402

BINARY = os.environ["MOLARIX_BINARY"]
PASSWORD = b"throwaway-password"
STREAM_KEY = "ab12" * 16  # 64 hexadecimal digits: a valid X-ray device key once copied there
UNAVAILABLE = "Хранилище паролей недоступно: "
SEALING = "Защищённое хранилище macOS: "
SECRETS = "org.freedesktop.secrets"
SERVICE_PATH = "/org/freedesktop/secrets"

# A cheap main-thread command called every 5 ms by the bridge page: the longest answer it waits.
PROBE = """(() => { window.__probe = {max: 0, calls: 0, stop: false};
  (async () => { while (!__probe.stop) { const t = performance.now();
    await molarix.invoke('microscope_stream_running');
    __probe.max = Math.max(__probe.max, performance.now() - t); __probe.calls++;
    await new Promise((r) => setTimeout(r, 5)); } })();
  return 1; })()"""

# Starts each call and keeps its outcome and time in window.__answers.
START = """((calls) => { window.__answers = {}; const t0 = performance.now();
  for (const [name, command, args] of calls)
    molarix.invoke(command, args).then((v) => ({ok: v}), (e) => ({err: String(e && e.message || e)}))
      .then((r) => { r.ms = Math.round(performance.now() - t0); __answers[name] = r; });
  return 1; })"""

CRM_CALLS = [["saved_logins", "saved_logins", {}], ["save_login", "save_login", {"login": "eve", "password": "pw"}],
             ["forget_login", "forget_login", {"login": "alice"}],
             ["saved_login_sign_in", "saved_login_sign_in", {"login": "alice"}]]
BRIDGE_CALLS = [["xray_paired", "xray_paired", {}], ["microscope_key_status", "microscope_key_status", {}]]


class Keyring:
    """The keyring daemon on this test's bus, driven as the desktop would."""

    def __init__(self, folder):
        self.env = start_keyring(folder)
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(self, path, iface, method, args, reply):
        return self.bus.call_sync(SECRETS, path, iface, method, args, GLib.VariantType(reply),
                                  Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def pid(self):
        return self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetConnectionUnixProcessID", GLib.Variant("(s)", (SECRETS,)),
                                  GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]

    def collection(self):
        return self.call(SERVICE_PATH, "org.freedesktop.Secret.Service", "ReadAlias", GLib.Variant("(s)", ("default",)),
                         "(o)")[0]

    def lock(self):
        self.call(SERVICE_PATH, "org.freedesktop.Secret.Service", "Lock", GLib.Variant("(ao)", ([self.collection()],)),
                  "(aoo)")

    def unlock(self):
        """As the user typing the password, without a prompt."""
        _, session = self.call(SERVICE_PATH, "org.freedesktop.Secret.Service", "OpenSession",
                               GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))), "(vo)")
        self.call(SERVICE_PATH, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                  GLib.Variant("(o(oayays))", (self.collection(), (session, b"", PASSWORD, "text/plain"))), "()")


def prompts_shown() -> int:
    out = subprocess.run(["xdotool", "search", "--name", "^Unlock Login Keyring$"], capture_output=True, text=True).stdout
    return len(out.split())


class KeyringCase(unittest.TestCase):
    """One keyring daemon for the class, holding a saved login and the sealing key, with a
    sealed stream key and X-ray device key in the program's data folder."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.crm = PageServer({"/": "<!doctype html><title>crm</title>"}, TestCertificate(cls.tmp.name))
        cls.ca = os.path.join(cls.tmp.name, "ca.pem")
        cls.keyring = Keyring(os.path.join(cls.tmp.name, "keyring"))
        cls.tray = TrayWatcher()
        cls.home = os.path.join(cls.tmp.name, "home")
        os.makedirs(cls.home)
        program, main, bridge = cls.start()
        try:
            assert main.evaluate("molarix.invoke('save_login', {login: 'alice', password: 'pw'})") == {"ok": None}
            assert bridge.evaluate(f"molarix.invoke('microscope_key_save', {{key: '{STREAM_KEY}'}})") == {"ok": None}
            xray = os.path.join(program.data_dir, "xray")
            os.makedirs(xray, exist_ok=True)
            shutil.copy(os.path.join(program.data_dir, "microscope", "stream.key"), os.path.join(xray, "device.key"))
            assert bridge.evaluate("molarix.invoke('xray_paired')") == {"ok": True}
        finally:
            cls.stop(program, main, bridge)

    @classmethod
    def tearDownClass(cls):
        cls.tray.close()
        cls.crm.close()
        cls.tmp.cleanup()

    @classmethod
    def start(cls):
        program = Program(BINARY, cls.crm.origin, cls.ca, home=cls.home, extra_env=cls.keyring.env).start()
        main = program.page(cls.crm.origin)
        cls.tray.click_menu_entry("Bridge")
        return program, main, bridge_page(program)

    @classmethod
    def stop(cls, program, *pages):
        for page in pages:
            page.close()
        program.stop()

    def answers(self, main: Page, bridge: Page, timeout=40):
        """Starts the keychain commands in both windows while the bridge measures its cheap calls;
        gives the answers, once all have come, and the longest wait of a cheap call."""
        self.assertEqual(bridge.evaluate(PROBE), {"ok": 1})
        time.sleep(0.3)
        main.evaluate(START + "(" + json.dumps(CRM_CALLS) + ")")
        bridge.evaluate(START + "(" + json.dumps(BRIDGE_CALLS) + ")")
        prompts = 0
        tray = 0.0

        def all_in():
            nonlocal prompts, tray
            prompts = max(prompts, prompts_shown())
            asked = time.monotonic()
            self.assertTrue(self.tray.menu_entries())
            tray = max(tray, time.monotonic() - asked)
            return (len(main.evaluate("window.__answers")["ok"]) == len(CRM_CALLS)
                    and len(bridge.evaluate("window.__answers")["ok"]) == len(BRIDGE_CALLS))
        wait_for(all_in, timeout=timeout, interval=0.25, what="every keychain command's answer")
        got = {**main.evaluate("window.__answers")["ok"], **bridge.evaluate("window.__answers")["ok"]}
        probe = bridge.evaluate("(__probe.stop = true, __probe)")["ok"]
        self.assertGreater(probe["calls"], 20)
        print(f"longest tray menu read meanwhile: {tray * 1000:.0f} ms", file=sys.stderr)
        self.assertLess(tray, 1)
        return got, probe["max"], prompts

    def assert_failures(self, got):
        for name in ("saved_logins", "save_login", "forget_login", "saved_login_sign_in"):
            self.assertTrue(got[name].get("err", "").startswith(UNAVAILABLE), (name, got[name]))
        for name in ("xray_paired", "microscope_key_status"):
            self.assertTrue(got[name].get("err", "").startswith(SEALING), (name, got[name]))

    def end_while_waiting(self, program, main):
        """SIGTERM while a keychain call is in flight: how long the program takes to end, and its code."""
        main.evaluate("(molarix.invoke('saved_logins').catch(() => 0), 1)")
        time.sleep(1)
        started = time.monotonic()
        program.process.send_signal(signal.SIGTERM)
        code = program.process.wait(timeout=20)
        return time.monotonic() - started, code

    def assert_data_back(self):
        program, main, bridge = self.start()
        try:
            self.assertEqual(main.evaluate("molarix.invoke('saved_logins')"), {"ok": ["alice"]})
            self.assertEqual(bridge.evaluate("molarix.invoke('xray_paired')"), {"ok": True})
            self.assertEqual(bridge.evaluate("molarix.invoke('microscope_key_status')"), {"ok": True})
        finally:
            self.stop(program, main, bridge)

    def test_saved_logins_flood_keeps_other_windows_answering(self):
        program, main, bridge = self.start()
        try:
            self.assertEqual(bridge.evaluate(PROBE), {"ok": 1})
            time.sleep(0.3)
            # A thousand calls in flight for five seconds, each answered one started anew.
            main.evaluate("""(() => { window.__flood = {done: 0, failed: 0, stop: false};
              const one = () => molarix.invoke('saved_logins').then(() => __flood.done++, () => __flood.failed++)
                .then(() => { if (!__flood.stop) one(); });
              for (let i = 0; i < 1000; i++) one();
              setTimeout(() => (__flood.stop = true), 5000); return 1; })()""")
            time.sleep(5.5)
            flood = main.evaluate("__flood")["ok"]
            probe = bridge.evaluate("(__probe.stop = true, __probe)")["ok"]
            print(f"saved_logins flood: {flood['done']} answered, {flood['failed']} failed in 5 s; longest cheap call"
                  f" {probe['max']:.0f} ms over {probe['calls']} calls", file=sys.stderr)
            self.assertLess(probe["max"], 100)
            self.assertGreater(flood["done"], 1000)
            self.assertEqual(flood["failed"], 0)
        finally:
            self.stop(program, main, bridge)

    def test_stopped_keyring(self):
        # Stopped before the start, so that the sealing key is not yet kept by the program either.
        pid = self.keyring.pid()
        os.kill(pid, signal.SIGSTOP)
        program = main = bridge = None
        try:
            program, main, bridge = self.start()
            got, longest, _ = self.answers(main, bridge)
            print(f"stopped keyring: answers {got}; longest cheap call {longest:.0f} ms", file=sys.stderr)
            self.assert_failures(got)
            self.assertLess(longest, 100)
            seconds, code = self.end_while_waiting(program, main)
            print(f"stopped keyring: SIGTERM ended the program in {seconds:.2f} s, code {code}", file=sys.stderr)
            self.assertLess(seconds, 5)
            self.assertEqual(code, 0)
        finally:
            os.kill(pid, signal.SIGCONT)
            if program:
                self.stop(program, main, bridge)
        self.assert_data_back()

    def test_locked_keyring_with_a_prompt_nobody_answers(self):
        self.keyring.lock()
        program, main, bridge = self.start()
        try:
            got, longest, prompts = self.answers(main, bridge)
            print(f"locked keyring: answers {got}; longest cheap call {longest:.0f} ms; prompts at once {prompts}",
                  file=sys.stderr)
            self.assert_failures(got)
            self.assertLess(longest, 100)
            self.assertEqual(prompts, 1)
            # The prompt stays up for the user.
            self.assertEqual(prompts_shown(), 1)
            seconds, code = self.end_while_waiting(program, main)
            print(f"locked keyring: SIGTERM ended the program in {seconds:.2f} s, code {code}", file=sys.stderr)
            self.assertLess(seconds, 5)
            self.assertEqual(code, 0)
        finally:
            self.stop(program, main, bridge)
        self.keyring.unlock()
        self.assert_data_back()


class MissingKeyring(unittest.TestCase):
    """A session bus of its own, where no keyring runs nor can be started."""

    def test_missing_keyring(self):
        with tempfile.TemporaryDirectory() as tmp:
            config = os.path.join(tmp, "bus.conf")
            with open(config, "w") as f:
                f.write("<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                        "<policy context='default'><allow send_destination='*' eavesdrop='true'/>"
                        "<allow eavesdrop='true'/><allow own='*'/></policy></busconfig>")
            bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address"],
                                   stdout=subprocess.PIPE, text=True)
            address = bus.stdout.readline().strip()
            crm = PageServer({"/": "<!doctype html><title>crm</title>"}, TestCertificate(tmp))
            program = Program(BINARY, crm.origin, os.path.join(tmp, "ca.pem"),
                              extra_env={"DBUS_SESSION_BUS_ADDRESS": address}).start()
            try:
                main = program.page(crm.origin)
                main.evaluate(START + "(" + json.dumps(CRM_CALLS) + ")")
                got = wait_for(lambda: (lambda a: a if len(a) == len(CRM_CALLS) else None)(
                    main.evaluate("window.__answers")["ok"]), what="the answers")
                print(f"missing keyring: answers {got}", file=sys.stderr)
                for name, answer in got.items():
                    self.assertTrue(answer.get("err", "").startswith(UNAVAILABLE), (name, answer))
                    self.assertLess(answer["ms"], 2000, name)
                # The keyring comes: the next calls are right.
                folder = os.path.join(tmp, "keyring", "run")
                os.makedirs(folder, mode=0o700)
                subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=PASSWORD,
                               capture_output=True, timeout=30, check=True,
                               env=dict(os.environ, HOME=os.path.dirname(folder), XDG_RUNTIME_DIR=folder,
                                        XDG_DATA_HOME=os.path.join(tmp, "keyring", "data"),
                                        DBUS_SESSION_BUS_ADDRESS=address))
                subprocess.run(["gdbus", "wait", "--session", "--timeout", "10", SECRETS], check=True, timeout=15,
                               env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address))
                self.assertEqual(main.evaluate("molarix.invoke('saved_logins')"), {"ok": []})
                self.assertEqual(main.evaluate("molarix.invoke('save_login', {login: 'bob', password: 'pw'})"), {"ok": None})
                self.assertEqual(main.evaluate("molarix.invoke('saved_logins')"), {"ok": ["bob"]})
                main.close()
            finally:
                program.stop()
                crm.close()
                bus.terminate()
                bus.wait()
                bus.stdout.close()


if __name__ == "__main__":
    unittest.main()
