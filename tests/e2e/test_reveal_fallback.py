"""Saving under a long name (120 Cyrillic letters, 244 bytes) through the real dialog, and
revealing the file on a desktop whose file manager is not on the bus: its folder is opened with
the default application instead."""
import base64
import os
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import test_downloads as downloads  # noqa: E402
from harness import PageServer, Program, TestCertificate, wait_for  # noqa: E402

BINARY = os.environ["MOLARIX_BINARY"]


def confirm_save_dialog():
    def attempt():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Save As$"],
                               capture_output=True, text=True).stdout.split()
        if not found:
            return False
        for step in (["windowfocus", "--sync", found[0]], ["key", "Return"]):
            if subprocess.run(["xdotool", *step], capture_output=True).returncode:
                return False
        try:
            wait_for(lambda: not downloads.dialog_open(), timeout=3, what="the dialog to close")
            return True
        except AssertionError:
            return False
    wait_for(attempt, timeout=30, interval=0.3, what="the save dialog confirmed")


class RevealFallback(unittest.TestCase):
    def test_long_name_saved_and_its_folder_opened(self):
        with tempfile.TemporaryDirectory() as tmp:
            crm = PageServer({"/": "<!doctype html><title>crm</title>"}, TestCertificate(tmp))
            home = os.path.join(tmp, "home")
            opened = os.path.join(home, "opened.txt")
            # The default application for folders: a script that notes what it was given.
            opener = os.path.join(home, "opener.sh")
            os.makedirs(os.path.join(home, ".local", "share", "applications"))
            os.makedirs(os.path.join(home, ".config"))
            with open(opener, "w") as f:
                f.write(f'#!/bin/sh\necho "$@" >> {opened}\n')
            os.chmod(opener, 0o755)
            with open(os.path.join(home, ".local", "share", "applications", "test-opener.desktop"), "w") as f:
                f.write(f"[Desktop Entry]\nType=Application\nName=Opener\nExec={opener} %u\nMimeType=inode/directory;\n")
            with open(os.path.join(home, ".config", "mimeapps.list"), "w") as f:
                f.write("[Default Applications]\ninode/directory=test-opener.desktop\n")
            # The dialog starts in the Downloads folder with the offered name: the user only confirms.
            folder = os.path.join(home, "saved")
            os.makedirs(folder)
            with open(os.path.join(home, ".config", "user-dirs.dirs"), "w") as f:
                f.write(f'XDG_DOWNLOAD_DIR="{folder}"\n')

            program = Program(BINARY, crm.origin, home=home).start()
            try:
                page = program.page(crm.origin)
                name = "ж" * 120 + ".pdf"
                target = os.path.join(folder, name)
                result = {}
                data = base64.b64encode(b"%PDF long name").decode()
                call = threading.Thread(target=lambda: result.update(r=page.evaluate(
                    f"molarix.invoke('save_download', {{name: '{name}', data: '{data}'}})")))
                call.start()
                confirm_save_dialog()
                call.join(timeout=20)
                self.assertEqual(result.get("r"), {"ok": target})
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), b"%PDF long name")

                self.assertEqual(page.evaluate(f"molarix.invoke('reveal_saved_file', {{path: {target!r}}})"),
                                 {"ok": None})
                wait_for(lambda: os.path.exists(opened), what="the folder opened")
                with open(opened) as f:
                    self.assertIn(f.read().strip(), (folder, "file://" + folder))
                page.close()
            finally:
                program.stop()
                crm.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
