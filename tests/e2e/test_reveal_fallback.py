"""Revealing on a desktop whose file manager is not on the bus, or never answers. A file saved
under a long name (120 Cyrillic letters, 244 bytes) through the real dialog: its folder is opened
with the default application instead, and a silent file manager holds no window. Addresses a page
crafts: opened as addresses, never read as local paths."""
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
from tray_watcher import SilentNames  # noqa: E402

BINARY = os.environ["MOLARIX_BINARY"]


def confirm_save_dialog():
    def attempt():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Сохранить как$"],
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


SCHEMES = ("http", "https", "tel", "mailto")

# Four reveals of PATH at once; while they wait, a cheap main-thread command every 50 ms.
REVEALS_BESIDE_CHEAP_CALLS = """(async () => {
  const t0 = performance.now();
  const reveals = [0, 1, 2, 3].map(() => molarix.invoke('reveal_saved_file', {path: PATH})
    .then((v) => ({ok: v, at: performance.now() - t0}), (e) => ({err: String(e), at: performance.now() - t0})));
  let done = false, worst = 0;
  Promise.all(reveals).then(() => { done = true; });
  while (!done) {
    const t = performance.now();
    await molarix.invoke('test_echo', {value: 1});
    worst = Math.max(worst, performance.now() - t);
    await new Promise((r) => setTimeout(r, 50));
  }
  const answers = await Promise.all(reveals);
  return {reveals: answers.map(({at, ...rest}) => rest), answered: answers.map((a) => Math.round(a.at)), worst};
})()"""


def desktop_with_an_opener(home):
    """A session whose default application for folders and for the page's addresses is a script
    that notes what it was given; gives the file it writes."""
    opened = os.path.join(home, "opened.txt")
    opener = os.path.join(home, "opener.sh")
    os.makedirs(os.path.join(home, ".local", "share", "applications"))
    os.makedirs(os.path.join(home, ".config"))
    with open(opener, "w") as f:
        f.write(f'#!/bin/sh\necho "$@" >> {opened}\n')
    os.chmod(opener, 0o755)
    types = ["inode/directory"] + [f"x-scheme-handler/{s}" for s in SCHEMES]
    with open(os.path.join(home, ".local", "share", "applications", "test-opener.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Opener\nExec={opener} %u\nMimeType={';'.join(types)};\n")
    with open(os.path.join(home, ".config", "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" + "".join(f"{t}=test-opener.desktop\n" for t in types))
    return opened


def lines_of(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().splitlines()


class RevealFallback(unittest.TestCase):
    def test_crafted_addresses_are_opened_as_addresses(self):
        with tempfile.TemporaryDirectory() as tmp:
            crm = PageServer({"/": "<!doctype html><title>crm</title>"}, TestCertificate(tmp))
            home = os.path.join(tmp, "home")
            opened = desktop_with_an_opener(home)
            program = Program(BINARY, crm.origin, home=home).start()
            try:
                page = program.page(crm.origin)
                addresses = ["https://../../../../../../etc/ssh/sshd_config", "tel:+15550100",
                             "https://example.org/report.pdf", "mailto:desk@example.org", f"http://{os.getcwd()}"]
                for address in addresses:
                    with self.subTest(address):
                        self.assertEqual(page.evaluate(f"molarix.reveal({address!r})"), {"ok": None})
                wait_for(lambda: len(lines_of(opened)) == len(addresses), what="every address handed on")
                # Each as the page wrote it: no folder of this machine was opened.
                self.assertEqual(sorted(lines_of(opened)), sorted(addresses))
                self.assertEqual(page.evaluate("molarix.reveal('file:///etc/passwd')"),
                                 {"err": "Not allowed to open this address"})
                page.close()
            finally:
                program.stop()
                crm.close()

    def test_long_name_saved_and_its_folder_opened(self):
        with tempfile.TemporaryDirectory() as tmp:
            crm = PageServer({"/": "<!doctype html><title>crm</title>"}, TestCertificate(tmp))
            home = os.path.join(tmp, "home")
            opened = desktop_with_an_opener(home)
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

                # A file manager that never answers: four reveals at once wait for it off the UI
                # thread, each falls back to the folder after the bound, and the window's cheap
                # calls go on meanwhile.
                silent = SilentNames("org.freedesktop.FileManager1")
                try:
                    result = page.evaluate(REVEALS_BESIDE_CHEAP_CALLS.replace("PATH", repr(target)))["ok"]
                finally:
                    silent.close()
                print(f"four reveals beside a silent file manager: answered after {result['answered']} ms,"
                      f" the worst cheap call {result['worst']:.0f} ms", file=sys.stderr)
                self.assertEqual(result["reveals"], [{"ok": None}] * 4, result)
                self.assertLess(max(result["answered"]), 8000)
                self.assertLess(result["worst"], 1000)
                wait_for(lambda: len(lines_of(opened)) == 5, what="each reveal's folder opened")
                page.close()
            finally:
                program.stop()
                crm.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
