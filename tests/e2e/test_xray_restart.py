"""An image seen just before the program ends is not lost: written, then the program quit from the
tray a second later, it is uploaded once after the next start; the same when the program is
killed while the image waits for its DICOM file, and when the record of seen images cannot be
written. Killed twice while it waits, it is not taken up a third time but journalled as not sent.
A quit while an upload is in flight waits for its answer. On a small disk of its own, a full queue
keeps its shots until there is room, and a read-only one sends nothing twice. With NanoPix, an
image being readied while a slow task holds the end reaches the server once across a restart from
the tray and across a quit followed at once by a new start."""
import contextlib
import json
import os
import signal
import sqlite3
import struct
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


def setUpModule():
    # One keyring for the whole session bus: a second one would not get the service's name.
    global KEYRING_FOLDER, KEYRING
    KEYRING_FOLDER = tempfile.TemporaryDirectory()
    KEYRING = start_keyring(KEYRING_FOLDER.name)


def tearDownModule():
    KEYRING_FOLDER.cleanup()


class BridgeAcrossRestarts(unittest.TestCase):
    """One home, paired, with the bridge on for DEVICE watching `cls.folder`, which
    `prepare_folder` fills before the program starts."""

    DEVICE = ""

    @classmethod
    def prepare_folder(cls):
        pass

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.home = os.path.join(cls.tmp.name, "home")
        os.makedirs(cls.home)
        cls.crm = XrayFakeCrm(TestCertificate(cls.tmp.name))
        cls.crm.handler = xray_e2e.Crm()
        cls.tray = TrayWatcher()
        cls.folder = os.path.join(cls.tmp.name, cls.DEVICE.upper())
        os.makedirs(cls.folder)
        cls.prepare_folder()
        cls.program = None
        page = cls.start_program()
        # Paired and switched on through the tab's own commands, without the folder picker.
        for call in ["molarix.invoke('xray_pair', {code: 'ABCD1234', label: ''})",
                     "molarix.invoke('xray_enable', {settings: " + json.dumps({
                         "enabled": True, "clinic_id": "", "clinic_name": "", "device": cls.DEVICE,
                         "folder": cls.folder}) + "})"]:
            result = page.evaluate(call)
            assert "ok" in result, result
        page.close()

    @classmethod
    def start_program(cls):
        """The program on the same home as before, its bridge page open."""
        cls.tray.items.clear()  # the icon of the program that ended is gone
        cls.program = Program(BINARY, cls.crm.origin, ca_file=cls.crm.certificate.ca, home=cls.home,
                              extra_env=KEYRING).start()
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
            self.wait_running(page)
        finally:
            page.close()

    @staticmethod
    def wait_running(page):
        wait_for(lambda: page.evaluate("molarix.invoke('xray_status')").get("ok", {}).get("running"),
                 what="the bridge running again")

    def uploads_of(self, stem):
        return [u for u in self.crm.uploads() if json.loads(u["body"])["fileName"] == stem]


class XrayAcrossRestarts(BridgeAcrossRestarts):
    DEVICE = "dentwin"

    def write_bmp(self, card, stem):
        display = os.path.join(self.folder, card, "image", "display")
        os.makedirs(display, exist_ok=True)
        with open(os.path.join(display, stem + ".bmp"), "wb") as f:
            f.write(xray_e2e.bmp(64, 40))

    def write_dicom(self, card, stem):
        dcm = os.path.join(self.folder, card, "image", "dcm")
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


def iosm(width: int, height: int) -> bytes:
    """A NanoPix image: a 64-byte head naming the size of the sample area at the block's end and
    the picture's sides, then a gradient of 16-bit samples, all of it zstd-compressed."""
    head = bytearray(64)
    struct.pack_into("<I", head, 24, 2 * width * height)
    struct.pack_into("<ff", head, 44, width, height)
    samples = struct.pack(f"<{width * height}H", *(1000 + 7 * i for i in range(width * height)))
    return subprocess.run(["zstd", "-q", "-c"], input=bytes(head) + samples, capture_output=True, check=True,
                          timeout=30).stdout


class NanopixAcrossRestarts(BridgeAcrossRestarts):
    """An image reported 3 s after it was written waits out the NanoPix settle on its own thread
    while a slow task holds the end of the program; the process that follows must not send it a
    second time."""

    DEVICE = "nanopix"
    CARD = "4711"
    TASK_MS = 5000  # the end waits for it; the image thread is readied and queued meanwhile

    @classmethod
    def prepare_folder(cls):
        os.makedirs(os.path.join(cls.folder, "database"))
        os.makedirs(os.path.join(cls.folder, cls.CARD))  # watched before the images come
        with contextlib.closing(sqlite3.connect(os.path.join(cls.folder, "database", "NanoPix.db3"))) as db:
            db.execute("CREATE TABLE Patient (id TEXT PRIMARY KEY, last_name TEXT, first_name TEXT, sex TEXT)")
            db.execute("INSERT INTO Patient VALUES (?, 'Сидоров', 'Пётр', 'M')", (cls.CARD,))
            db.commit()

    @classmethod
    def tearDownClass(cls):
        # A successor of a restart is no child of this test: it is ended from its tray.
        if cls.program.process.poll() is not None and cls.program.instances():
            cls.tray.click_menu_entry("Выход")
            wait_for(lambda: not cls.program.instances(), what="the successor to quit")
        super().tearDownClass()

    def image_readied_during_a_slow_task(self, stem):
        """Starts the slow task, writes the image and returns as its thread waits out the settle."""
        page = bridge_page(self.program)
        try:
            self.assertEqual(page.evaluate(f"molarix.invoke('test_echo_after', {{ms: {self.TASK_MS}, value: {{}}}}), 1"),
                             {"ok": 1})
        finally:
            page.close()
        with open(os.path.join(self.folder, self.CARD, stem + ".iosm"), "wb") as f:
            f.write(iosm(32, 24))
        time.sleep(3.3)  # reported after 3 s; its thread sleeps a second before decoding

    def sent_once_by(self, page, stem):
        """The successor's bridge sends what it was left (its queue at once, not a minute later)
        until nothing of the image is left anywhere; the server got it exactly once."""
        self.wait_running(page)
        self.assertIn("ok", page.evaluate("molarix.invoke('xray_retry_now')"))
        queue = os.path.join(self.program.data_dir, "xray", "queue")
        seen = os.path.join(self.program.data_dir, "xray", "seen.json")

        def settled():
            if not self.uploads_of(stem) or (os.path.isdir(queue) and any(n.endswith(".json") for n in os.listdir(queue))):
                return False
            with open(seen) as f:
                return json.load(f) == []
        wait_for(settled, timeout=30, what=f"{stem} sent and nothing of it left")
        self.assertEqual(len(self.uploads_of(stem)), 1)
        log = self.program.log_text()
        self.assertEqual(log.count(f"{stem} — Сидоров Пётр (ok)"), 1)
        self.assertNotIn("снимки не сохранены до выхода", log)

    def test_a_quit_and_a_new_start_at_once(self):
        self.image_readied_during_a_slow_task("Q1")
        old = self.program
        self.tray.click_menu_entry("Выход")
        page = self.start_program()  # waits for the old process, then runs
        try:
            self.assertEqual(old.process.wait(timeout=30), 0)
            old.stop()
            self.sent_once_by(page, "Q1")
        finally:
            page.close()
        self.assertEqual(self.program.instances(), [self.program.process.pid])

    def test_b_restart_from_the_tray(self):
        self.image_readied_during_a_slow_task("R1")
        old = self.program.process
        self.tray.click_menu_entry("Перезапустить")
        self.tray.items.clear()  # the successor brings an icon of its own
        self.assertEqual(old.wait(timeout=30), 0)
        successor = wait_for(lambda: [p for p in self.program.instances() if p != old.pid], timeout=30,
                             what="the successor")
        self.tray.click_menu_entry("Bridge")
        page = bridge_page(self.program)  # the successor answers on the same DevTools port
        try:
            self.sent_once_by(page, "R1")
        finally:
            page.close()
        self.assertEqual(self.program.instances(), successor)


if __name__ == "__main__":
    unittest.main(verbosity=2)
