"""The X-ray bridge in the real program: pairing from the X-ray tab, switching on with a DentWin
folder, the exact upload of a new image, a shot kept while the server is away and sent later by
the retry loop and by the send-now button, the journal rows and the toasts."""
import base64
import io
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from PIL import Image  # Debian's python3-pil

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from harness import PageHelpers, Program, TestCertificate, bridge_page, start_keyring, wait_for  # noqa: E402
from tray_watcher import TrayWatcher  # noqa: E402
from xray_fake_crm import XrayFakeCrm  # noqa: E402

BINARY = os.environ["MOLARIX_BINARY"]
KEY = "0123456789abcdef" * 3 + "0123456789ABCDEF"
SHOT_KEYS = ["device", "deviceRef", "lastName", "firstName", "sex", "shotAt", "fileName", "jpeg"]


def bmp(width: int, height: int) -> bytes:
    row = bytearray()
    for x in range(width):
        row += bytes([(x * 5) % 256, (x * 3) % 256, 200])
    row += b"\0" * ((4 - len(row) % 4) % 4)
    pixels = bytes(row) * height
    header = b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + pixels


def dicom(name: str, sex: str) -> bytes:
    def element(group, elem, vr, value: bytes):
        if len(value) % 2:
            value += b" "
        return struct.pack("<HH", group, elem) + vr + struct.pack("<H", len(value)) + value
    return (b"\0" * 128 + b"DICM" + element(0x0008, 0x0060, b"CS", b"IO")
            + element(0x0010, 0x0010, b"PN", name.encode()) + element(0x0010, 0x0040, b"CS", sex.encode()))


def snapshot(root: str) -> dict:
    files = {}
    for folder, _, names in os.walk(root):
        for n in names:
            p = os.path.join(folder, n)
            with open(p, "rb") as f:
                files[p] = (f.read(), os.stat(p).st_mtime_ns)
    return files


class Crm:
    """The server's side of the story: pairing codes, the clinic, every shot taken."""

    def __init__(self):
        self.seen_files = set()
        self.check_delay = 0.0
        self.upload_delay = 0.0

    def __call__(self, action, query, headers, body):
        data = json.loads(body or b"null")
        if action == "xray_pair":
            if data.get("code") != "ABCD1234":
                return 403, '{"error":"bad_code"}'
            return 200, json.dumps({"deviceKey": KEY, "clinicId": "c-17", "clinicName": "Улыбка"})
        if headers.get("x-xray-device") != KEY:
            return 403, '{"error":"device_unknown"}'
        if data.get("check") is True:
            time.sleep(self.check_delay)
            return 200, '{"clinicName":"Улыбка"}'
        time.sleep(self.upload_delay)
        first = data["fileName"] not in self.seen_files
        self.seen_files.add(data["fileName"])
        return 200, json.dumps({"ok": True, "patientCreated": first and len(self.seen_files) == 1})


class Xray(PageHelpers, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.keyring = start_keyring(os.path.join(cls.tmp.name, "keyring"))
        cls.crm = XrayFakeCrm(TestCertificate(cls.tmp.name))
        cls.crm.handler = Crm()
        cls.tray = TrayWatcher()
        cls.program = Program(BINARY, cls.crm.origin, ca_file=cls.crm.certificate.ca, extra_env=cls.keyring).start()
        cls.tray.click_menu_entry("Bridge")
        cls.page = bridge_page(cls.program)
        cls.page.evaluate("document.querySelector('[data-tab=xray]').click(), 1")
        cls.dentwin = os.path.join(cls.tmp.name, "DENTWIN")
        os.makedirs(cls.dentwin)

    @classmethod
    def tearDownClass(cls):
        cls.page.close()
        cls.program.stop()
        cls.tray.close()
        cls.crm.stop()
        cls.tmp.cleanup()

    def toast(self, text, bad=False):
        wait_for(lambda: self.js("[toast.textContent, toast.classList.contains('on'), toast.classList.contains('bad')]")
                 == [text, True, bad], what=f"the toast {text!r}")

    def type_into(self, element_id, value):
        self.js(f"(() => {{ const e = document.getElementById('{element_id}'); e.value = {json.dumps(value)};"
                " e.dispatchEvent(new Event('input')); return 1; })()")

    def queue(self):
        folder = os.path.join(self.program.data_dir, "xray", "queue")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def rows(self):
        return self.js("[...document.querySelectorAll('#xList .x-entry')].map((r) => [r.querySelector('.x-at'),"
                       " r.querySelector('b'), r.querySelector('small'), r.querySelector('.x-chip')].map((c) => c.textContent))")

    def write_image(self, card, stem):
        card_dir = os.path.join(self.dentwin, card, "image")
        os.makedirs(os.path.join(card_dir, "dcm"), exist_ok=True)
        os.makedirs(os.path.join(card_dir, "display"), exist_ok=True)
        with open(os.path.join(card_dir, "dcm", stem + ".dcm"), "wb") as f:
            f.write(dicom("Петрова^Анна^", "F"))
        path = os.path.join(card_dir, "display", stem + ".bmp")
        with open(path, "wb") as f:
            f.write(bmp(64, 40))
        return path

    def pick_folder(self, folder):
        """Answers the native folder picker the way a user would: types the path, presses Enter.
        The keys go to the focused window, and the whole answer is given again while the dialog
        is still settling (its window may be replaced as it finishes opening)."""
        self.click("xPick")

        def xdotool(*args):
            try:
                return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=10)
            except subprocess.TimeoutExpired:  # e.g. focus waited for on a window that went away
                return None

        clicked = [time.monotonic()]

        def attempt():
            # An answer given before may have been taken only after its wait below ran out.
            if self.js("xFolder.value") == folder:
                return True
            found = xdotool("search", "--onlyvisible", "--name", "^Найти каталог$")
            if not found or not found.stdout.split():
                # No picker long after the click: the click itself was lost; ask again.
                if time.monotonic() - clicked[0] > 5:
                    self.click("xPick")
                    clicked[0] = time.monotonic()
                return False
            steps = [["windowfocus", "--sync", found.stdout.split()[0]], ["key", "ctrl+a"],
                     ["type", "--delay", "5", folder], ["key", "Return"]]
            if any(not (done := xdotool(*step)) or done.returncode for step in steps):
                return False
            try:
                wait_for(lambda: self.js("xFolder.value") == folder, timeout=3, what="the chosen folder in the form")
                return True
            except AssertionError:
                return False
        try:
            wait_for(attempt, timeout=30, interval=0.3, what="the folder picker answered")
        except AssertionError:
            print(self.program.log_text()[-3000:], file=sys.stderr)
            raise

    def test_a_start_state_and_refusals_before_pairing(self):
        # The page's markup says "Выключен" before the first status is drawn: wait for the status.
        wait_for(lambda: [self.text("xStateText"), self.text("xMeta")] ==
                 ["Выключен", "Снимки с аппарата не отправляются"], what="the state")
        self.assertEqual(self.text("xClinicName"), "Компьютер не подключён")
        self.assertEqual(self.text("xTabState"), "")
        wait_for(lambda: "Снимков пока не было" in self.js("xList.innerText"), what="the empty journal")
        self.assertEqual(self.js("[xPairCode.maxLength, xPairLabel.maxLength, xPairCode.placeholder]"),
                         [9, 80, "XXXX-XXXX"])

        # Switching on with no folder: refused, the switch goes back.
        self.click("xEnabled")
        self.toast("Выберите папку снимков аппарата", bad=True)
        wait_for(lambda: self.js("xEnabled.checked") is False, what="the switch back off")

        # A code of the wrong length never leaves the page; a code the server refuses is its text.
        self.type_into("xPairCode", "ABC-12")
        self.click("xPairBtn")
        self.toast("Код подключения — 8 символов", bad=True)
        self.assertEqual(self.crm.posts("xray_pair"), [])
        self.type_into("xPairCode", "zzzz-9999")
        self.click("xPairBtn")
        self.toast("Код не подходит или устарел — запросите новый", bad=True)
        self.assertEqual(json.loads(self.crm.posts("xray_pair")[0]["body"]), {"code": "ZZZZ9999", "label": ""})

    def test_b_pair_switch_on_and_upload(self):
        self.type_into("xPairCode", "abcd-1234")
        self.type_into("xPairLabel", "  Рентген, кабинет 2 ")
        self.click("xPairBtn")
        self.toast("Компьютер подключён: Улыбка")
        pairing = self.crm.posts("xray_pair")[-1]
        self.assertEqual(pairing["body"], '{"code":"ABCD1234","label":"Рентген, кабинет 2"}'.encode())
        self.assertNotIn("x-xray-device", pairing["headers"])
        self.assertEqual(self.text("xClinicName"), "Улыбка")
        self.assertEqual(self.text("xPairBtn"), "Подключить заново")
        with open(os.path.join(self.program.data_dir, "xray", "device.key"), "rb") as f:
            self.assertNotIn(KEY.encode(), f.read())

        self.pick_folder(self.dentwin)
        self.click("xEnabled")
        self.toast("Рентген включён: Улыбка")
        wait_for(lambda: self.text("xTabState") == "· вкл", what="the tab's state")
        self.assertEqual(self.text("xStateText"), "Работает")
        self.assertEqual(self.text("xMeta"), f"Улыбка · DENTWIN · {self.dentwin}")
        self.assertTrue(self.js("xPairBtn.disabled && xPick.disabled"))

        image = self.write_image("1234", "IMG1")
        before = snapshot(self.dentwin)
        upload = wait_for(lambda: self.crm.uploads(), timeout=30, what="the upload")[0]
        self.assertEqual(upload["query"], "action=xray_intake&clinic=c-17")
        self.assertEqual(upload["headers"]["x-xray-device"], KEY)
        self.assertEqual(upload["headers"]["content-type"], "application/json")
        shot = json.loads(upload["body"])
        self.assertEqual(list(shot), SHOT_KEYS)
        self.assertEqual({k: shot[k] for k in SHOT_KEYS[:-1]}, {
            "device": "dentwin", "deviceRef": "1234", "lastName": "Петрова", "firstName": "Анна", "sex": "female",
            "shotAt": time.strftime("%Y-%m-%dT%H:%M", time.localtime(os.stat(image).st_mtime)), "fileName": "IMG1"})
        picture = Image.open(io.BytesIO(base64.b64decode(shot["jpeg"], validate=True)))
        self.assertEqual((picture.format, picture.size), ("JPEG", (64, 40)))

        wait_for(lambda: self.rows()[:1] and self.rows()[0][1:] == ["Петрова Анна", "IMG1 · новая карточка", "Загружен"],
                 what="the journal row")
        self.assertRegex(self.rows()[0][0], r"^\d\d\.\d\d \d\d:\d\d$")
        self.assertEqual(self.queue(), [])
        self.assertEqual(snapshot(self.dentwin), before)

    def test_c_kept_while_away_then_sent_by_retry_loop_and_send_now(self):
        started = time.monotonic()
        self.crm.stop()
        self.write_image("1234", "IMG2")
        wait_for(lambda: self.rows()[0][1:] == ["Петрова Анна", "IMG2 · нет связи с сервером, повторю через минуту",
                                                "В очереди"], timeout=30, what="the shot kept")
        wait_for(lambda: self.js("xRetry.hidden ? '' : xRetry.textContent") == "Отправить сейчас (1)",
                 what="the count on the button")
        self.assertEqual(len(self.queue()), 1)
        uploads = len(self.crm.uploads())
        self.crm.start()
        # Nothing but the retry loop sends it now: its pass comes once a minute.
        wait_for(lambda: len(self.crm.uploads()) > uploads, timeout=75, interval=0.5, what="the retry loop")
        self.assertGreater(time.monotonic() - started, 3)
        wait_for(lambda: self.queue() == [], what="the queue emptied")
        wait_for(lambda: self.js("xRetry.hidden"), what="the button hidden")

        self.crm.stop()
        self.write_image("1234", "IMG3")
        wait_for(lambda: self.rows()[0][1:] == ["Петрова Анна", "IMG3 · нет связи с сервером, повторю через минуту",
                                                "В очереди"], timeout=30, what="the next shot kept")
        wait_for(lambda: self.js("xRetry.hidden ? '' : xRetry.textContent") == "Отправить сейчас (1)",
                 what="the send-now button")
        self.crm.start()
        uploads = len(self.crm.uploads())
        clicked = time.monotonic()
        self.click("xRetry")
        self.toast("Отправляю снимки из очереди")
        wait_for(lambda: len(self.crm.uploads()) > uploads, timeout=10, what="the send-now upload")
        self.assertLess(time.monotonic() - clicked, 10)
        self.assertEqual(json.loads(self.crm.uploads()[-1]["body"])["fileName"], "IMG3")
        wait_for(lambda: self.rows()[0][1:] == ["Петрова Анна", "IMG3 · добавлен в карточку", "Загружен"],
                 what="the journal row of the sent shot")

    def test_d_switch_off(self):
        self.click("xEnabled")
        self.toast("Рентген выключен")
        wait_for(lambda: self.text("xStateText") == "Выключен", what="the state off")
        self.assertEqual(self.text("xTabState"), "")
        self.assertFalse(self.js("xPairBtn.disabled || xPick.disabled"))
        with open(os.path.join(self.program.data_dir, "xray", "settings.json")) as f:
            self.assertEqual(json.load(f), {"enabled": False, "clinic_id": "c-17", "clinic_name": "Улыбка",
                                            "device": "dentwin", "folder": self.dentwin})
        self.assertNotIn(KEY, self.program.log_text())

    def test_e_switched_on_then_off_at_once_stays_off(self):
        self.crm.handler.check_delay = 1.0  # the switch-on answers after the switch-off
        settings = {"enabled": True, "clinic_id": "", "clinic_name": "", "device": "dentwin", "folder": self.dentwin}
        try:
            answers = self.js("Promise.allSettled([molarix.invoke('xray_enable', {settings: " + json.dumps(settings) +
                              "}), molarix.invoke('xray_disable')]).then((r) => r.map((a) => a.status))")
        finally:
            self.crm.handler.check_delay = 0.0
        self.assertEqual(answers, ["rejected", "fulfilled"])
        self.assertFalse(self.js("molarix.invoke('xray_status')")["running"])
        with open(os.path.join(self.program.data_dir, "xray", "settings.json")) as f:
            self.assertFalse(json.load(f)["enabled"])

        # A folder that is not a full path is refused, whatever the working folder.
        refusal = self.page.evaluate("molarix.invoke('xray_enable', {settings: " + json.dumps({**settings, "folder": "."}) + "})")
        self.assertEqual(refusal, {"err": "Папка снимков должна быть указана полным путём, а не «.»"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
