"""A minimal StatusNotifierWatcher on the session bus, standing in for a desktop's tray host, so
that tests can read the program's tray icon and menu and click them."""
import subprocess
import threading

from gi.repository import Gio, GLib  # Debian's python3-gi

from harness import wait_for


WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


class TrayWatcher:
    """A minimal StatusNotifierWatcher on the session bus, so the program shows its tray icon
    there; the bridge window is then opened the way a user opens it, from the tray menu."""

    def __init__(self):
        self.items = []
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.registration = self.bus.register_object("/StatusNotifierWatcher", info, self._call, self._property, None)
        owned = threading.Event()
        self.owner = Gio.bus_own_name_on_connection(self.bus, "org.kde.StatusNotifierWatcher",
                                                    Gio.BusNameOwnerFlags.NONE, lambda *_: owned.set(), None)
        self.loop = GLib.MainLoop()
        threading.Thread(target=self.loop.run, daemon=True).start()
        if not owned.wait(10):
            raise AssertionError("could not own org.kde.StatusNotifierWatcher")

    def _call(self, _bus, sender, _path, _iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            arg = params.unpack()[0]
            self.items.append((sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem"))
        invocation.return_value(None)

    def _property(self, _bus, _sender, _path, _iface, name):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", [f"{s}{p}" for s, p in self.items]),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}.get(name)

    def _sync(self, service, path, iface, method, args, reply):
        return self.bus.call_sync(service, path, iface, method, args, GLib.VariantType(reply),
                                  Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def item(self):
        return wait_for(lambda: self.items[-1] if self.items else None, what="the tray icon")

    def item_property(self, name):
        service, path = self.item()
        return self._sync(service, path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")[0]

    def menu_entries(self):
        """(id, properties) of every top-level entry of the tray menu, in order."""
        service, _ = self.item()
        menu = self.item_property("Menu")
        layout = self._sync(service, menu, "com.canonical.dbusmenu", "GetLayout",
                            GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")[1]
        return [(e[0], e[1]) for e in layout[2]]

    def activate(self):
        """A left click on the icon."""
        service, path = self.item()
        self._sync(service, path, "org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (0, 0)), "()")

    def click_menu_entry(self, label_part: str):
        service, _ = self.item()
        menu = self.item_property("Menu")
        target = next((i for i, p in self.menu_entries() if label_part in p.get("label", "")), None)
        if target is None:
            raise AssertionError(f"no tray menu entry with '{label_part}'")
        self._sync(service, menu, "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (target, "clicked", GLib.Variant("i", 0), 0)), "()")

    def close(self):
        # The bus connection outlives this watcher: give the name up, or a program started later
        # in this session would wait on a watcher that no longer answers before it falls back.
        Gio.bus_unown_name(self.owner)
        self.bus.unregister_object(self.registration)
        self.loop.quit()


SILENT_OWNER = """
import os, signal, sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
names = set(sys.argv[1:])
def acquired(_bus, name):
    names.discard(name)
    if not names:
        print("ready", flush=True)
        os.kill(os.getpid(), signal.SIGSTOP)
for name in sys.argv[1:]:
    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, acquired, None)
GLib.MainLoop().run()
"""


class SilentNames:
    """Desktop services that hang: a process owns these names on the session bus and is then
    stopped, so that the bus takes every call to them and nothing ever answers."""

    def __init__(self, *names):
        self.process = subprocess.Popen(["/usr/bin/python3", "-c", SILENT_OWNER, *names], stdout=subprocess.PIPE,
                                        text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise AssertionError(f"could not own {names}")

    def close(self):
        self.process.kill()
        self.process.wait(timeout=10)
        self.process.stdout.close()
