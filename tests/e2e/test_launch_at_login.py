"""Launch at login in the real program: the tray switch writes and deletes the autostart entry
and its check mark shows whether the session can start the entry; a start leaves an entry that is
right alone and rewrites one that names another place of the program; a place with '%' has no entry
the session starts, so the switch refuses it and says why."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import PageServer, Program, TestCertificate, wait_for  # noqa: E402
from tray_watcher import TrayWatcher  # noqa: E402

BINARY = os.environ["MOLARIX_BINARY"]
ITEM = "Открывать при входе в систему"


def exec_line(path: str) -> str:
    return f'Exec="{path}"'


class LaunchAtLogin(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.crm = PageServer({"/": "<!doctype html><title>crm</title>"}, TestCertificate(self.tmp.name))
        self.home = os.path.join(self.tmp.name, "home")
        os.makedirs(self.home)
        self.entry = os.path.join(self.home, ".config", "autostart", "uz.molarix.desktop.desktop")
        self.tray = TrayWatcher()

    def tearDown(self):
        self.tray.close()
        self.crm.close()
        self.tmp.cleanup()

    def checked(self):
        return next((p.get("toggle-state") for _, p in self.tray.menu_entries() if p.get("label") == ITEM), None)

    def run_program(self, binary, during):
        icons = len(self.tray.items)
        program = Program(binary, self.crm.origin, home=self.home).start()
        self.program = program
        try:
            wait_for(lambda: len(self.tray.items) > icons, timeout=30, what="the tray icon")
            # The refresh is the setup step's last act: once the page is up, it is done.
            program.page(self.crm.origin).close()
            during()
            self.tray.click_menu_entry("Выход")
            self.assertEqual(program.process.wait(timeout=20), 0)
        finally:
            program.stop()

    def place(self, folder):
        path = os.path.join(self.tmp.name, folder, "molarix")
        os.makedirs(os.path.dirname(path))
        try:
            os.link(os.path.realpath(BINARY), path)
        except OSError:
            shutil.copy2(os.path.realpath(BINARY), path)
        return path

    def read_entry(self):
        with open(self.entry, encoding="utf-8") as f:
            return f.read()

    def test_switch_then_later_starts(self):
        binary = os.path.realpath(BINARY)

        def switch():
            wait_for(lambda: self.checked() == 0, what="the item unchecked")
            self.assertFalse(os.path.exists(self.entry))
            self.tray.click_menu_entry(ITEM)
            wait_for(lambda: self.checked() == 1, what="the item checked")
            self.assertEqual(self.read_entry(),
                             f"[Desktop Entry]\nType=Application\nName=Molarix\n{exec_line(binary)}\n")
            self.tray.click_menu_entry(ITEM)
            wait_for(lambda: self.checked() == 0, what="the item unchecked again")
            self.assertFalse(os.path.exists(self.entry))
            self.tray.click_menu_entry(ITEM)
            wait_for(lambda: self.checked() == 1, what="the item checked again")
        self.run_program(BINARY, switch)

        # Unchanged content is left alone at the next start.
        old = os.stat(self.entry).st_mtime - 3600
        os.utime(self.entry, (old, old))
        self.run_program(BINARY, lambda: wait_for(lambda: self.checked() == 1, what="checked at start"))
        self.assertEqual(os.stat(self.entry).st_mtime, old)

        # The program moved and its old place is gone: the entry follows it, and the mark, drawn
        # first from the entry the session could no longer start, shows it on.
        old_place = self.place("old dir")
        with open(self.entry, "w", encoding="utf-8") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Molarix\n{exec_line(old_place)}\n")
        os.remove(old_place)
        moved = self.place("moved dir")
        self.run_program(moved, lambda: wait_for(lambda: self.checked() == 1, what="checked after the refresh"))
        self.assertEqual(self.read_entry(), f"[Desktop Entry]\nType=Application\nName=Molarix\n{exec_line(moved)}\n")

    def test_a_place_with_percent(self):
        binary = self.place("100% dir")
        # What an earlier version wrote: "%%" as the entry format asks, which GIO cannot start.
        os.makedirs(os.path.dirname(self.entry))
        old_entry = f'[Desktop Entry]\nType=Application\nName=Molarix\nExec="{binary.replace("%", "%%")}"\n'
        with open(self.entry, "w", encoding="utf-8") as f:
            f.write(old_entry)

        def switch():
            wait_for(lambda: self.checked() == 0, what="the item unchecked for an entry the session cannot start")
            self.tray.click_menu_entry(ITEM)
            wait_for(lambda: "Открытие при входе в систему не включилось: в пути к программе есть «%»"
                     in self.program.log_text(), what="the refusal's reason in the log")
            wait_for(lambda: self.checked() == 0, what="the item still unchecked")
        self.run_program(binary, switch)
        self.assertEqual(self.read_entry(), old_entry)


if __name__ == "__main__":
    unittest.main(verbosity=2)
