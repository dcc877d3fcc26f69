"""Pairing a terminal through the real program, then the program started again on the same data
folder: it resumes from the sealed files alone and runs its first cycle 20 s after the start.
Runs in a network namespace of its own (see CMakeLists.txt), with a fake terminal on
192.168.50.2 and the fake CRM server on 127.0.0.1."""
import datetime
import json
import os
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from harness import wait_for  # noqa: E402
from terminal_fake import DEFAULT_SERIAL  # noqa: E402
from terminal_fake_crm import DEVICE_KEY, PASSWORD, TerminalCase  # noqa: E402

PUSH_URL = "/attendance/push?u=terminal-1&amp;k=push%20secret%26%2B"
KEYS = ["checkIn", "checkOut", "breakOut", "breakIn", "overtimeIn", "overtimeOut"]


class TerminalModel:
    """What the terminal holds and how it answers the bridge: clock, keys, host list, events, users."""

    def __init__(self):
        self.lock = threading.Lock()
        self.hosts = []
        self.events = [{"serialNo": s, "time": "2026-12-19T09:00:00+05:00", "major": 5, "minor": 75,
                        "employeeNoString": "7"} for s in range(1, 43)]
        self.users = [{"employeeNo": "7", "name": "Анна", "numOfFP": 2}, {"employeeNo": "8", "name": "Олег"}]

    @staticmethod
    def page(items, cond, outer, inner):
        position, size = cond["searchResultPosition"], cond["maxResults"]
        chunk = items[position:position + size]
        more = position + len(chunk) < len(items)
        return {outer: {"searchID": cond["searchID"], "responseStatusStrg": "MORE" if more else "OK",
                        "numOfMatches": len(chunk), "totalMatches": len(items), inner: chunk}}

    def __call__(self, record):
        method, target, body = record["method"], record["target"], record["body"].decode()
        with self.lock:
            if (method, target) == ("GET", "/ISAPI/System/time"):
                local = datetime.datetime.now(datetime.timezone(datetime.timedelta(hours=5)))
                return (200, f"<Time><timeMode>NTP</timeMode><localTime>{local.isoformat(timespec='seconds')}"
                             "</localTime><timeZone>CST-5:00:00</timeZone></Time>")
            if (method, target) == ("GET", "/ISAPI/System/time/ntpServers"):
                return (200, "<NTPServerList><NTPServer><id>1</id><hostName>pool.ntp.org</hostName></NTPServer>"
                             "</NTPServerList>")
            if target == "/ISAPI/AccessControl/Configuration/attendanceMode?format=json" and method == "GET":
                return (200, json.dumps({"AttendanceMode": {"mode": "manual", "reqAttendanceStatus": True}}),
                        "application/json")
            if target.startswith("/ISAPI/AccessControl/keyCfg/") and method == "GET":
                n = int(target.split("/")[4])
                return (200, json.dumps({"Attendance": {"enable": True, "attendanceStatus": KEYS[n - 1],
                                                        "label": f"Кнопка {n}"}}), "application/json")
            if (method, target) == ("GET", "/ISAPI/Event/notification/httpHosts"):
                return (200, "<HttpHostNotificationList>" + "".join(self.hosts) + "</HttpHostNotificationList>")
            if (method, target) == ("PUT", "/ISAPI/Event/notification/httpHosts/1"):
                inner = body[body.index(">", body.index("<HttpHostNotification")) + 1:body.rindex("</HttpHostNotification>")]
                self.hosts = [f"<HttpHostNotification>{inner}</HttpHostNotification>"]
                return (200, "<ResponseStatus><statusCode>1</statusCode></ResponseStatus>")
            if target == "/ISAPI/AccessControl/AcsEvent?format=json":
                cond = json.loads(body)["AcsEventCond"]
                found = [e for e in self.events if cond.get("beginSerialNo", 0) <= e["serialNo"]
                         <= cond.get("endSerialNo", 1 << 64)]
                if cond.get("timeReverseOrder"):
                    found.reverse()
                return (200, json.dumps(self.page(found, cond, "AcsEvent", "InfoList")), "application/json")
            if target == "/ISAPI/AccessControl/UserInfo/Search?format=json":
                cond = json.loads(body)["UserInfoSearchCond"]
                return (200, json.dumps(self.page(self.users, cond, "UserInfoSearch", "UserInfo")), "application/json")
        return None


class TerminalPairing(TerminalCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.model = TerminalModel()
        cls.terminal.handler = cls.model

    @staticmethod
    def pair(page, code, ip, password):
        args = json.dumps({"code": code, "ip": ip, "password": password})
        return page.evaluate(f"molarix.invoke('terminal_pair', {args})")

    def actions(self):
        with self.crm.lock:
            return [urllib.parse.parse_qs(r["query"])["action"][0] for r in self.crm.requests]

    def test_pairing_then_resuming_from_the_sealed_files(self):
        program = self.start_program()
        page = self.open_bridge(program)

        # The checks, in their order, before anything is contacted.
        self.assertEqual(self.pair(page, "AB12-CD3", "8.8.8.8", ""), {"err": "Код подключения — 8 символов"})
        self.assertEqual(self.pair(page, "ab12-cd34", "8.8.8.8", ""), {"err": "Введите пароль admin терминала"})
        self.assertEqual(self.pair(page, "ab12-cd34", "8.8.8.8", PASSWORD),
                         {"err": "Укажите адрес терминала в локальной сети, например 192.168.1.108"})
        self.assertEqual(self.terminal.received(), [])
        self.assertEqual(self.pair(page, "ab12-cd34", "192.168.50.2", "wrong"),
                         {"err": "Терминал не принял пароль admin. Проверьте пароль: после нескольких ошибок "
                                 "терминал временно блокирует вход"})
        self.assertEqual(self.crm.requests, [])

        # A data folder that could not keep the key: the code and the terminal are left untouched.
        folder = os.path.join(program.data_dir, "terminal")
        os.rename(folder, folder + ".aside")
        with open(folder, "w"):
            pass
        with self.terminal.lock:
            self.terminal.requests.clear()
        refused = self.pair(page, "ab12-cd34", "192.168.50.2", PASSWORD)
        self.assertEqual(refused, {"err": f"Не удалось записать файлы терминала ({folder}): Not a directory"})
        self.assertEqual((self.crm.requests, self.terminal.received()), ([], []))
        self.assertIn("Терминал: подключение не начато: Не удалось записать файлы терминала", program.log_text())
        os.remove(folder)
        os.rename(folder + ".aside", folder)

        # Blanks the server leaves around the push target are not kept: the terminal drops them.
        answer = json.loads(self.crm.answers["attendance_terminal_pair"][1])
        answer["push"].update(host=" crm.molarix.example ", path="/attendance/push\n", protocol=" HTTPS")
        self.crm.answers["attendance_terminal_pair"] = (200, json.dumps(answer))

        outcome = self.pair(page, "ab12-cd34", " 192.168.50.2 ", PASSWORD)
        self.assertIn("ok", outcome, outcome)
        outcome = outcome["ok"]
        self.assertEqual(list(outcome), ["name", "push_applied", "push_error", "users", "clock", "buttons"])
        self.assertEqual(outcome["name"], "Reception")
        self.assertTrue(outcome["push_applied"])
        self.assertEqual(outcome["push_error"], "")
        self.assertEqual(outcome["users"], 2)
        self.assertTrue(outcome["clock"]["ok"])
        self.assertEqual(outcome["clock"]["ntp_host"], "pool.ntp.org")
        self.assertTrue(outcome["buttons"]["ok"])

        pair = self.crm.posts("attendance_terminal_pair")[0]
        self.assertEqual(json.loads(pair["body"]), {"code": "AB12CD34", "name": "Reception", "model": "AT-300F",
                                                    "serial": DEFAULT_SERIAL, "mac": "a4:d5:c2:01:02:03",
                                                    "firmware": "V3.2.30 build 230101", "lastSerial": 42})
        self.assertNotIn("x-attendance-terminal", pair["headers"])
        # (a cycle of this run may follow, once the pairing has let go of the terminal)
        self.assertEqual(self.actions()[:2], ["attendance_terminal_pair", "attendance_terminal_users_sync"])
        self.assertEqual(json.loads(self.crm.posts("attendance_terminal_users_sync")[0]["body"]),
                         {"users": [{"employeeNo": "7", "name": "Анна", "numOfFP": 2},
                                    {"employeeNo": "8", "name": "Олег", "numOfFP": 0}]})
        self.assertIn(f"<url>{PUSH_URL}</url>", self.model.hosts[0])

        folder = os.path.join(program.data_dir, "terminal")
        with open(os.path.join(folder, "settings.json")) as f:
            settings = json.load(f)
        self.assertEqual({k: settings[k] for k in ["terminal_id", "serial", "ip", "scheme", "push_host", "push_port",
                                                   "push_path", "push_protocol", "push_user", "push_applied"]},
                         {"terminal_id": "t-1", "serial": DEFAULT_SERIAL, "ip": "192.168.50.2", "scheme": "https",
                          "push_host": "crm.molarix.example", "push_port": 443, "push_path": "/attendance/push",
                          "push_protocol": "HTTPS", "push_user": "terminal-1", "push_applied": True})
        for name, secret in [("device.key", DEVICE_KEY), ("admin.pass", PASSWORD), ("push.pass", "push secret&+")]:
            with open(os.path.join(folder, name), "rb") as f:
                sealed = f.read()
            self.assertTrue(sealed.startswith(b"MXK1"), name)
            self.assertNotIn(secret.encode(), sealed, name)
        program.stop()

        # Started again: nothing but the data folder and the keychain tell it about the terminal.
        with self.crm.lock:
            self.crm.requests.clear()
        with self.terminal.lock:
            self.terminal.requests.clear()
        started = time.monotonic()
        program = self.start_program()
        first = wait_for(lambda: self.crm.posts("attendance_terminal_state"), timeout=45, interval=0.05,
                         what="the first cycle")[0]
        waited = time.monotonic() - started
        wait_for(lambda: self.crm.posts("attendance_terminal_heartbeat"), what="the first cycle's heartbeat")
        self.assertGreaterEqual(waited, 20.0)
        self.assertLess(waited, 30.0)
        self.assertEqual(first["headers"]["x-attendance-terminal"], DEVICE_KEY)
        # The job poller asks at once; the cycle's own calls come 20 s later.
        actions = self.actions()
        self.assertEqual(actions[0], "attendance_terminal_job_poll")
        self.assertEqual([a for a in actions if a != "attendance_terminal_job_poll"],
                         ["attendance_terminal_state", "attendance_terminal_users_sync", "attendance_terminal_heartbeat"])
        beat = json.loads(self.crm.posts("attendance_terminal_heartbeat")[0]["body"])
        self.assertTrue(beat["terminalReachable"])
        self.assertEqual(beat["ip"], "192.168.50.2")
        self.assertTrue(beat["terminalTime"].endswith("+05:00"))
        # The push target was read back once and found in place; the sealed password opened the terminal.
        self.assertEqual(len(self.terminal.received("GET", "/ISAPI/Event/notification/httpHosts")), 1)
        self.assertEqual(self.terminal.received("PUT", "/ISAPI/Event/notification/httpHosts/1"), [])
        self.assertTrue(self.terminal.received("POST", "/ISAPI/AccessControl/UserInfo/Search?format=json"))
        self.assertEqual({r["scheme"] for r in self.terminal.received()}, {"https"})


if __name__ == "__main__":
    unittest.main()
