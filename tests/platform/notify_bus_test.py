"""A notification from a process that uses the session bus for nothing else reaches the
notification server: a private bus, a fake server on it, and the probe program."""
import os
import subprocess
import sys
import threading
import unittest

from gi.repository import Gio, GLib  # Debian's python3-gi

PROBE = sys.argv.pop(1) if len(sys.argv) > 1 else ""

SERVER_XML = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
</interface></node>"""


class NotificationOnAPrivateBus(unittest.TestCase):
    def setUp(self):
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.daemon.stdout.readline().strip()
        self.bus = Gio.DBusConnection.new_for_address_sync(
            self.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.calls = []
        self.arrived = threading.Event()
        info = Gio.DBusNodeInfo.new_for_xml(SERVER_XML).interfaces[0]
        self.bus.register_object("/org/freedesktop/Notifications", info, self.on_call, None, None)
        owned = threading.Event()
        Gio.bus_own_name_on_connection(self.bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                                       lambda *_: owned.set(), None)
        self.loop = GLib.MainLoop()
        threading.Thread(target=self.loop.run, daemon=True).start()
        self.assertTrue(owned.wait(10))

    def on_call(self, _bus, _sender, _path, _iface, _method, params, invocation):
        self.calls.append(params.unpack())
        invocation.return_value(GLib.Variant("(u)", (7,)))
        self.arrived.set()

    def tearDown(self):
        self.loop.quit()
        self.daemon.terminate()
        self.daemon.wait(5)

    def test_the_notification_arrives(self):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.assertEqual(subprocess.run([PROBE], env=env, timeout=20).returncode, 0)
        self.assertTrue(self.arrived.wait(5), "the notification never reached the server")
        app, replaces, _icon, title, body, _actions, _hints, _timeout = self.calls[0]
        self.assertEqual((app, replaces, title, body), ("Molarix", 0, "Снимок загружен", "Пациент 42"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
