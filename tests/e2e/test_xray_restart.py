"""An image seen just before the program ends is not lost: written, then the program quit from the
tray a second later, it is uploaded once after the next start; the same when the program is
killed while the image waits for its DICOM file, and when the record of seen images cannot be
written. Killed twice while it waits, it is not taken up a third time but journalled as not sent.
A quit while an upload is in flight waits for its answer. On a small disk of its own, a full queue
keeps its shots until there is room, and a read-only one sends nothing twice."""
import contextlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
import test_xray as xray_e2e  # noqa: E402
from harness import Program, TestCertificate, bridge_page, start_keyring, wait_for  # noqa: E402
from tray_watcher import TrayWatcher  # noqa: E402
from xray_fake_crm import XrayFakeCrm  # noqa: E402

BINARY = os.environ["MOLARIX_BINARY"]


class XrayAcrossRestarts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.home = os.path.join(cls.tmp.name, "home")
        os.makedirs(cls.home)
        cls.keyring = start_keyring(os.path.join(cls.tmp.name, "keyring"))
        cls.crm = XrayFakeCrm(TestCertificate(cls.tmp.name))
        cls.crm.handler = xray_e2e.Crm()
        cls.tray = TrayWatcher()
        cls.dentwin = os.path.join(cls.tmp.name, "DENTWIN")
        os.makedirs(cls.dentwin)
        cls.program = None
        page = cls.start_program()
        # Paired and switched on through the tab's own commands, without the folder picker.
        for call in ["molarix.invoke('xray_pair', {code: 'ABCD1234', label: ''})",
                     "molarix.invoke('xray_enable', {settings: " + json.dumps({
                         "enabled": True, "clinic_id": "", "clinic_name": "", "device": "dentwin",
                         "folder": cls.dentwin}) + "})"]:
            result = page.evaluate(call)
            assert "ok" in result, result
        page.close()

    @classmethod
    def start_program(cls):
        """The program on the same home as before, its bridge page open."""
        cls.tray.items.clear()  # the icon of the program that ended is gone
        cls.program = Program(BINARY, cls.crm.origin, ca_file=cls.crm.certificate.ca, home=cls.home,
                              extra_env=cls.keyring).start()
        cls.tray.click_menu_entry("Bridge")
        return bridge_page(cls.program)

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()
        cls.tray.close()
        cls.crm.stop()
        cls.tmp.cleanup()

    def running(self):
        page = self.start_program()
        try:
            wait_for(lambda: page.evaluate("molarix.invoke('xray_status')").get("ok", {}).get("running"),
                     what="the bridge running again")
        finally:
            page.close()

    def uploads_of(self, stem):
        return [u for u in self.crm.uploads() if json.loads(u["body"])["fileName"] == stem]

    def write_bmp(self, card, stem):
        display = os.path.join(self.dentwin, card, "image", "display")
        os.makedirs(display, exist_ok=True)
        with open(os.path.join(display, stem + ".bmp"), "wb") as f:
            f.write(xray_e2e.bmp(64, 40))

    def write_dicom(self, card, stem):
        dcm = os.path.join(self.dentwin, card, "image", "dcm")
        os.makedirs(dcm, exist_ok=True)
        with open(os.path.join(dcm, stem + ".dcm"), "wb") as f:
            f.write(xray_e2e.dicom("Петрова^Анна^", "F"))

    def test_quit_from_the_tray_a_second_after_the_image(self):
        self.write_dicom("1234", "IMG1")
        self.write_bmp("1234", "IMG1")
        time.sleep(1)
        self.tray.click_menu_entry("Выход")
        self.assertEqual(self.program.process.wait(timeout=20), 0)
        self.assertEqual(self.uploads_of("IMG1"), [])  # still in its debounce when the program ended
        self.program.output.close()

        self.running()
        wait_for(lambda: self.uploads_of("IMG1"), timeout=30, what="the upload after the restart")
        time.sleep(5)  # a second upload would come within the debounce and the conversion
        self.assertEqual(len(self.uploads_of("IMG1")), 1)

    def test_killed_while_waiting_for_the_dicom_file(self):
        self.write_bmp("5678", "IMG2")
        time.sleep(5)  # reported after 3 s; its thread now waits for the DICOM file
        self.program.process.send_signal(signal.SIGKILL)
        self.program.process.wait(timeout=10)
        self.program.output.close()
        self.write_dicom("5678", "IMG2")

        self.running()
        wait_for(lambda: self.uploads_of("IMG2"), timeout=30, what="the upload after the restart")
        time.sleep(5)
        self.assertEqual(len(self.uploads_of("IMG2")), 1)

    def test_quit_while_the_upload_is_in_flight(self):
        self.crm.handler.upload_delay = 1.5  # longer than the end takes, shorter than it waits
        try:
            self.write_dicom("3456", "IMG4")
            self.write_bmp("3456", "IMG4")
            wait_for(lambda: self.uploads_of("IMG4"), timeout=30, what="the upload under way")
            self.tray.click_menu_entry("Выход")
            self.assertEqual(self.program.process.wait(timeout=20), 0)
        finally:
            self.crm.handler.upload_delay = 0.0
        self.program.output.close()
        # The end waited for the answer: the shot left the queue and is not sent again.
        self.assertEqual(os.listdir(os.path.join(self.program.data_dir, "xray", "queue")), [])
        self.assertIn("IMG4 — Петрова Анна (ok)", self.program.log_text())
        self.running()
        self.assertEqual(len(self.uploads_of("IMG4")), 1)

    def test_quit_a_second_after_the_image_while_the_seen_record_cannot_be_written(self):
        seen = os.path.join(self.program.data_dir, "xray", "seen.json")
        with contextlib.suppress(FileNotFoundError):
            os.remove(seen)
        os.makedirs(seen)  # a folder in its place: every write of the record fails
        try:
            self.write_dicom("4567", "IMG8")
            self.write_bmp("4567", "IMG8")
            time.sleep(1)
            self.tray.click_menu_entry("Выход")
            self.assertEqual(self.program.process.wait(timeout=30), 0)
            self.program.output.close()
            # The end waited for the image to be queued: sent already, or in the queue for the next start.
            queue = os.path.join(self.program.data_dir, "xray", "queue")
            queued = os.listdir(queue) if os.path.isdir(queue) else []
            self.assertEqual(len(self.uploads_of("IMG8")) + len(queued), 1)
        finally:
            os.rmdir(seen)
        self.running()
        page = bridge_page(self.program)
        try:
            page.evaluate("molarix.invoke('xray_retry_now')")
        finally:
            page.close()
        wait_for(lambda: self.uploads_of("IMG8"), timeout=20, what="the shot sent")
        time.sleep(2)  # a second upload would come within this
        self.assertEqual(len(self.uploads_of("IMG8")), 1)

    @contextlib.contextmanager
    def small_queue_disk(self):
        """A 1 MB disk of its own mounted over the queue folder while the program runs."""
        queue = os.path.join(self.program.data_dir, "xray", "queue")
        os.makedirs(queue, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", queue], check=True)
        try:
            yield queue
        finally:
            subprocess.run(["umount", "-l", queue], check=False)

    def journal_of(self, stem):
        page = bridge_page(self.program)
        try:
            return [e for e in page.evaluate("molarix.invoke('xray_status')")["ok"]["journal"] if e["file"] == stem]
        finally:
            page.close()

    @unittest.skipUnless(os.geteuid() == 0, "mounts a small disk of its own")
    def test_z_full_then_read_only_queue_disk(self):
        with self.small_queue_disk() as queue:
            # Full: the shot waits, says why, and goes once the disk has room again.
            filler = os.path.join(queue, "filler")
            with open(filler, "wb") as f, contextlib.suppress(OSError):
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            self.write_dicom("7777", "IMG5")
            self.write_bmp("7777", "IMG5")
            entry = wait_for(lambda: self.journal_of("IMG5"), timeout=30, what="the shot waiting")[0]
            self.assertEqual(entry["message"], "не удалось сохранить снимок в очередь: на диске нет места — "
                                               "снимок ждёт, повторю через минуту")
            self.assertEqual(self.uploads_of("IMG5"), [])
            os.remove(filler)
            wait_for(lambda: self.uploads_of("IMG5"), timeout=20, what="the upload once the disk has room")

            # Read-only: the shots the server took are not sent again at the next passes.
            self.crm.stop()
            for stem in ("IMG6", "IMG7"):
                self.write_dicom("7777", stem)
                self.write_bmp("7777", stem)
            wait_for(lambda: len([n for n in os.listdir(queue) if n.endswith(".json")]) == 2, timeout=30,
                     what="two shots queued while the server is away")
            subprocess.run(["mount", "-o", "remount,ro", queue], check=True)
            self.crm.start()
            page = bridge_page(self.program)
            try:
                for _ in range(2):
                    page.evaluate("molarix.invoke('xray_retry_now')")
                    wait_for(lambda: all(self.uploads_of(s) for s in ("IMG6", "IMG7")), timeout=20, what="the uploads")
                    time.sleep(1)  # a second pass would upload within this
                status = page.evaluate("molarix.invoke('xray_status')")["ok"]
            finally:
                page.close()
            self.assertEqual([len(self.uploads_of(s)) for s in ("IMG5", "IMG6", "IMG7")], [1, 1, 1])
            self.assertEqual(status["queued"], 0)
            kept = [e for e in status["journal"] if "файл очереди не удалён" in e["message"]]
            self.assertEqual(sorted(e["file"] for e in kept), ["IMG6", "IMG7"])

    def kill(self):
        self.program.process.send_signal(signal.SIGKILL)
        self.program.process.wait(timeout=10)
        self.program.output.close()

    def test_killed_twice_while_waiting_for_the_dicom_file(self):
        self.write_bmp("9012", "IMG3")  # its DICOM file never comes
        time.sleep(5)
        self.kill()
        self.running()  # taken up again at once, and waiting again
        time.sleep(3)
        self.kill()

        page = self.start_program()
        try:
            journal = wait_for(lambda: [e for e in page.evaluate("molarix.invoke('xray_status')")
                                        .get("ok", {}).get("journal", []) if e["file"] == "IMG3.bmp"],
                               what="the image given up in the journal")
        finally:
            page.close()
        self.assertEqual(journal[0]["status"], "error")
        self.assertIn("программа дважды завершилась", journal[0]["message"])
        self.assertEqual(self.uploads_of("IMG3"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
