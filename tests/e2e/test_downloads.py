"""Downloads in the real program: the native save dialog answered as a user would, the bytes on
disk, the refusals, and opening or revealing only what was saved in this run."""
import base64
import os
import subprocess
import sys
import threading
import unittest

from gi.repository import Gio, GLib  # Debian's python3-gi

sys.path.insert(0, os.path.dirname(__file__))
from harness import ProgramCase, wait_for  # noqa: E402


FILE_MANAGER_XML = """<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""


class FileManager:
    """A stand-in file manager on the session bus that records what it was asked to show."""

    def __init__(self):
        self.shown = []
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        info = Gio.DBusNodeInfo.new_for_xml(FILE_MANAGER_XML).interfaces[0]
        self.bus.register_object("/org/freedesktop/FileManager1", info, self._call, None, None)
        owned = threading.Event()
        Gio.bus_own_name_on_connection(self.bus, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                                       lambda *_: owned.set(), None)
        self.loop = GLib.MainLoop()
        threading.Thread(target=self.loop.run, daemon=True).start()
        assert owned.wait(10)

    def _call(self, _bus, _sender, _path, _iface, _method, params, invocation):
        self.shown.append(params.unpack()[0])
        invocation.return_value(None)

    def close(self):
        self.loop.quit()


def answer_save_dialog(path: str):
    """Types the path into the dialog and confirms, again if the dialog was still settling."""
    def attempt():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Сохранить как$"],
                               capture_output=True, text=True).stdout.split()
        if not found:
            return False
        window = found[0]
        steps = [["windowfocus", "--sync", window], ["key", "ctrl+a"], ["type", "--delay", "5", path],
                 ["key", "Return"]]
        if any(subprocess.run(["xdotool", *step], capture_output=True).returncode for step in steps):
            return False
        try:
            wait_for(lambda: not dialog_open(), timeout=3, what="the dialog to close")
            return True
        except AssertionError:
            return False
    wait_for(attempt, timeout=30, interval=0.3, what="the save dialog answered")


def dialog_open() -> bool:
    return bool(subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Сохранить как$"],
                               capture_output=True, text=True).stdout.strip())


class Downloads(ProgramCase):
    @classmethod
    def extras(cls):
        cls.files = FileManager()
        return [cls.files]

    def save(self, name: str, data: bytes, answer: str):
        result = {}
        encoded = base64.b64encode(data).decode()
        call = threading.Thread(target=lambda: result.update(r=self.page.evaluate(
            f"molarix.invoke('save_download', {{name: {name!r}, data: '{encoded}'}})")))
        call.start()
        answer_save_dialog(answer)
        call.join(timeout=20)
        return result["r"]

    def test_saved_file_then_open_and_reveal_only_it(self):
        # The answer is typed into the dialog, so it stays ASCII; the offered name need not.
        target = os.path.join(self.tmp.name, "picked-name.pdf")
        payload = bytes(range(256)) * 40
        self.assertEqual(self.save("../снимок.pdf", payload, target), {"ok": target})
        with open(target, "rb") as f:
            self.assertEqual(f.read(), payload)

        self.assertEqual(self.page.evaluate(f"molarix.invoke('reveal_saved_file', {{path: {target!r}}})"), {"ok": None})
        wait_for(lambda: self.files.shown, what="the file manager call")
        self.assertEqual(self.files.shown[-1], ["file://" + target])

        stranger = os.path.join(self.tmp.name, "other.pdf")
        with open(stranger, "wb") as f:
            f.write(b"x")
        for command in ("open_saved_file", "reveal_saved_file"):
            self.assertEqual(self.page.evaluate(f"molarix.invoke('{command}', {{path: {stranger!r}}})"),
                             {"err": "Unknown file"})
        # A file of this run is handed to the system; without a default application here the
        # answer is the system's own text, never the unknown-file refusal.
        self.assertNotEqual(self.page.evaluate(f"molarix.invoke('open_saved_file', {{path: {target!r}}})"),
                            {"err": "Unknown file"})
        self.assertNotIn("picked-name", self.program.log_text())
        self.assertNotIn("снимок", self.program.log_text())

    def test_refusals_come_without_a_dialog(self):
        cases = [
            ("molarix.invoke('save_download', {name: 'a.txt', data: 'not base64!'})", "Invalid data"),
            ("molarix.invoke('save_download', {name: 'a.txt', data: 'QQ=' })", "Invalid data"),
            ("molarix.invoke('save_download', {name: 'big.bin', data: 'A'.repeat(89478487) + '='})", "File too large"),
        ]
        for expression, text in cases:
            with self.subTest(text=text):
                self.assertEqual(self.page.evaluate(expression), {"err": text})
                self.assertFalse(dialog_open())


if __name__ == "__main__":
    unittest.main(verbosity=2)
