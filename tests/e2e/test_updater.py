"""The updater end to end: releases signed by the real minisign tool with a throw-away key, a local
feed on the test CRM origin, the update window and the tray item; tampered, truncated, unsigned,
replayed older releases, another platform's release and a file that is no program for this machine
refused with the page's error and the executable unchanged; an older feed offering nothing; then the signed release installed over a copy of the program and started."""
import base64
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from desk_fake_crm import DeskFakeCrm  # noqa: E402
from harness import Program, TestCertificate, wait_for  # noqa: E402
from tray_watcher import TrayWatcher  # noqa: E402

BINARY = os.environ["MOLARIX_BINARY"]
FEED = "/desktop/updates/latest.json"
PLATFORM = "linux-" + os.uname().machine
# The new "release", a program for this machine: it notes that it was started, from which file and
# with which arguments.
RELEASE_SOURCE = r"""
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
int main(int argc, char **argv) {
    char exe[4096], path[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n < 0) return 1;
    exe[n] = 0;
    snprintf(path, sizeof path, "%s/restarted", getenv("HOME"));
    FILE *f = fopen(path, "w");
    if (!f) return 1;
    fprintf(f, "started %s", exe);
    for (int i = 1; i < argc; i++) fprintf(f, " %s", argv[i]);
    fprintf(f, "\n");
    return fclose(f) != 0;
}
"""
NOTES = "Исправлена печать.\n<b>не разметка</b>"


def run(*args):
    subprocess.run(args, check=True, capture_output=True, timeout=30)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Updater(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        t = self.tmp.name
        # The install replaces the program's own executable: run a copy of it.
        self.exe = os.path.join(t, "bin", "molarix")
        os.makedirs(os.path.dirname(self.exe))
        shutil.copy2(BINARY, self.exe)
        self.key, self.pub = os.path.join(t, "release.key"), os.path.join(t, "release.pub")
        run("minisign", "-G", "-W", "-p", self.pub, "-s", self.key)
        self.crm = DeskFakeCrm(TestCertificate(t))
        self.tray = TrayWatcher()
        with open(self.pub, "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()
        self.program = Program(self.exe, self.crm.origin, ca_file=os.path.join(t, "ca.pem"),
                               extra_env={"MOLARIX_TEST_UPDATE_PUBKEY": pubkey})
        self.pages = []
        release = os.path.join(t, "release")
        subprocess.run(["cc", "-x", "c", "-", "-o", release], input=RELEASE_SOURCE.encode(), check=True,
                       capture_output=True, timeout=60)
        with open(release, "rb") as f:
            self.artifact = f.read()

    def tearDown(self):
        for page in self.pages:
            page.close()
        self.program.stop()
        self.tray.close()
        self.crm.close()
        self.tmp.cleanup()

    def sign(self, data: bytes, version: str, platform: str = PLATFORM) -> str:
        path = os.path.join(self.tmp.name, f"artifact-{version}")
        with open(path, "wb") as f:
            f.write(data)
        run("minisign", "-S", "-s", self.key, "-m", path, "-t",
            f"timestamp:1766100000 version:{version} platform:{platform}")
        with open(path + ".minisig", "rb") as f:
            return base64.b64encode(f.read()).decode()

    def publish(self, version: str, served: bytes, signature: str | None):
        name = f"/releases/molarix-{version}-{len(self.crm.requests)}"
        self.crm.publish(name, served)
        entry = {"url": self.crm.origin + name}
        if signature is not None:
            entry["signature"] = signature
        self.crm.publish(FEED, json.dumps({"version": version, "notes": NOTES, "platforms": {PLATFORM: entry}}))

    def test_offered_refused_then_installed_and_restarted(self):
        good = self.sign(self.artifact, "0.7.4")
        self.publish("0.7.4", self.artifact, good)
        self.program.start()
        original = digest(self.exe)

        # The first check comes 15 s after setup and opens the window.
        toast = self.program.page("molarix://localhost/update_toast.html", timeout=40)
        self.pages.append(toast)
        wait_for(lambda: toast.evaluate("document.getElementById('next').textContent")["ok"] == "v0.7.4",
                 what="the offered version")
        shown = toast.evaluate("""(() => ({heading: document.getElementById('heading').textContent,
            current: document.getElementById('current').textContent, notes: document.getElementById('notes').textContent,
            bold: document.querySelectorAll('#notes b').length, title: document.title}))()""")["ok"]
        self.assertEqual(shown, {"heading": "Доступно обновление до v0.7.4", "current": "v0.7.3", "notes": NOTES,
                                 "bold": 0, "title": "Molarix — Доступно обновление"})
        wait_for(lambda: any(p.get("label") == "⬇ Доступно обновление v0.7.4" for _, p in self.tray.menu_entries()),
                 what="the tray's install item")
        self.assertIn("Update available: 0.7.4", self.program.log_text())
        feed_request = self.crm.received("GET", FEED)[0]
        self.assertEqual(feed_request["headers"]["user-agent"], "MolarixDesktop-Updater/0.7.3")

        tampered = bytearray(self.artifact)
        tampered[-3] ^= 1
        refusals = [
            ("tampered", bytes(tampered), good, "the release signature does not match"),
            ("truncated", self.artifact[:20], good, "the release signature does not match"),
            ("unsigned", self.artifact, None, "the release is not signed"),
            ("older release replayed", self.artifact, self.sign(self.artifact, "0.7.2"),
             "the release signature is not for version 0.7.4"),
            ("another platform's release", self.artifact, self.sign(self.artifact, "0.7.4", "macos-aarch64"),
             f"the release signature is not for {PLATFORM}"),
            ("not a program", b"#!/bin/sh\nexit 0\n", self.sign(b"#!/bin/sh\nexit 0\n", "0.7.4"),
             f"the release is not a program for {PLATFORM}"),
        ]
        for what, served, signature, error in refusals:
            with self.subTest(what):
                self.publish("0.7.4", served, signature)
                toast.evaluate("document.getElementById('install').click(), 1")
                wait_for(lambda: toast.evaluate("document.getElementById('install').disabled")["ok"] is False,
                         what="the refusal")
                page = toast.evaluate("""(() => ({line: document.getElementById('progress').textContent,
                    hidden: document.getElementById('progress').hidden,
                    button: document.getElementById('install').textContent}))()""")["ok"]
                self.assertEqual(page, {"line": "Ошибка: " + error, "hidden": False, "button": "⬇ Обновить сейчас"})
                self.assertEqual(digest(self.exe), original)
                self.assertEqual(sorted(os.listdir(os.path.dirname(self.exe))), ["molarix"])

        # A feed that no longer offers anything newer: nothing to install.
        self.publish("0.7.2", self.artifact, self.sign(self.artifact, "0.7.2"))
        self.assertEqual(toast.evaluate("molarix.invoke('download_install_update')"), {"ok": None})
        self.assertEqual(digest(self.exe), original)

        self.publish("0.7.4", self.artifact, good)
        first = self.program.process
        toast.evaluate("document.getElementById('install').click(), 1")
        marker = os.path.join(self.program.home, "restarted")
        wait_for(lambda: os.path.exists(marker) and os.path.getsize(marker) > 0, what="the new release to start")
        with open(marker) as f:
            self.assertEqual(f.read().strip(), f"started {self.exe}")
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), self.artifact)
        self.assertEqual(stat.S_IMODE(os.stat(self.exe).st_mode), 0o755)
        self.assertEqual(first.wait(timeout=20), 0)
        log = self.program.log_text()
        self.assertIn("Starting download_and_install of 0.7.4", log)
        self.assertIn("Update installed, restarting", log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
