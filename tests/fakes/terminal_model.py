"""A terminal that behaves like one for the Terminal tab's end-to-end test and the screenshots:
answers to pairing, the cycle and the jobs from a small state (people, the clock, the keys, the
event-push entry) on top of the fake terminal's digest and recording."""
import json
import re
import time

from terminal_fake import FakeTerminal

OK_XML = "<ResponseStatus><statusCode>1</statusCode><statusString>OK</statusString></ResponseStatus>"
OK_JSON = json.dumps({"statusCode": 1, "statusString": "OK"})
STATUSES = ["checkIn", "checkOut", "breakOut", "breakIn", "overtimeIn", "overtimeOut"]


class TerminalModel:
    def __init__(self, terminal: FakeTerminal):
        self.terminal = terminal
        self.people = {"1": ["Иванова", 1], "2": ["Петров", 0]}
        self.time_zone, self.time_mode, self.ntp_host = "CST+0:00:00", "manual", ""
        self.mode, self.required = "auto", False
        self.keys = {n: {"enable": True, "attendanceStatus": s, "label": "Кнопка %d" % n}
                     for n, s in enumerate(STATUSES, start=1)}
        self.keys[3] = {"enable": False, "attendanceStatus": "breakOut", "label": ""}
        self.push_entry = None
        terminal.handler = self.handle

    def handle(self, r):
        method, target = r["method"], r["target"]
        body = r["body"].decode() if r["body"] else ""
        path = target.split("?")[0]
        if path == "/ISAPI/AccessControl/AcsEvent":
            return 200, json.dumps({"AcsEvent": {"numOfMatches": 0, "totalMatches": 0, "responseStatusStrg": "OK",
                                                 "InfoList": []}}), "application/json"
        if path == "/ISAPI/System/time" and method == "GET":
            # The right instant either way: written in Tashkent time once the zone is set.
            east = self.time_zone == "CST-5:00:00"
            local = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(time.time() + (5 * 3600 if east else 0))) + \
                ("+05:00" if east else "+00:00")
            return 200, (f"<Time><timeMode>{self.time_mode}</timeMode><localTime>{local}</localTime>"
                         f"<timeZone>{self.time_zone}</timeZone></Time>")
        if path == "/ISAPI/System/time" and method == "PUT":
            self.time_mode = re.search(r"<timeMode>(.*?)</timeMode>", body).group(1)
            self.time_zone = re.search(r"<timeZone>(.*?)</timeZone>", body).group(1)
            return 200, OK_XML
        if path == "/ISAPI/System/time/ntpServers" and method == "GET":
            inner = f"<NTPServer><id>1</id><hostName>{self.ntp_host}</hostName></NTPServer>" if self.ntp_host else ""
            return 200, f"<NTPServerList>{inner}</NTPServerList>"
        if path == "/ISAPI/System/time/ntpServers/1":
            self.ntp_host = re.search(r"<hostName>(.*?)</hostName>", body).group(1)
            return 200, OK_XML
        if path == "/ISAPI/AccessControl/Configuration/attendanceMode":
            if method == "PUT":
                mode = json.loads(body)["AttendanceMode"]
                self.mode, self.required = mode["mode"], mode["reqAttendanceStatus"]
                return 200, OK_JSON, "application/json"
            return 200, json.dumps({"AttendanceMode": {"mode": self.mode, "reqAttendanceStatus": self.required}}), \
                "application/json"
        key = re.fullmatch(r"/ISAPI/AccessControl/keyCfg/(\d)/attendance", path)
        if key:
            n = int(key.group(1))
            if method == "PUT":
                self.keys[n] = json.loads(body)["Attendance"]
                return 200, OK_JSON, "application/json"
            return 200, json.dumps({"Attendance": self.keys[n]}), "application/json"
        if path == "/ISAPI/Event/notification/httpHosts" and method == "GET":
            entry = re.sub(r"<HttpHostNotification [^>]*>", "<HttpHostNotification>", self.push_entry or "")
            return 200, f"<HttpHostNotificationList>{entry}</HttpHostNotificationList>"
        if path == "/ISAPI/Event/notification/httpHosts/1":
            self.push_entry = body.split("\n", 1)[1]
            return 200, OK_XML
        if path == "/ISAPI/AccessControl/UserInfo/Search":
            cond = json.loads(body)["UserInfoSearchCond"]
            wanted = [e["employeeNo"] for e in cond.get("EmployeeNoList", [])]
            found = [{"employeeNo": no, "name": name, "numOfFP": fingers} for no, (name, fingers) in self.people.items()
                     if not wanted or no in wanted]
            return 200, json.dumps({"UserInfoSearch": {"UserInfo": found, "numOfMatches": len(found),
                                                       "responseStatusStrg": "OK"}}), "application/json"
        if path == "/ISAPI/AccessControl/UserInfo/Record":
            info = json.loads(body)["UserInfo"]
            self.people[info["employeeNo"]] = [info["name"], 0]
            return 200, OK_JSON, "application/json"
        if path == "/ISAPI/AccessControl/FingerPrintUpload":
            return 200, json.dumps({"FingerPrintInfo": {"status": "NoFP"}}), "application/json"
        if path == "/ISAPI/AccessControl/CaptureFingerPrint":
            return 200, "<CaptureFingerPrint><fingerData>QUJDRA==</fingerData><fingerPrintQuality>80</fingerPrintQuality></CaptureFingerPrint>"
        if path == "/ISAPI/AccessControl/FingerPrint/SetUp":
            self.people[json.loads(body)["FingerPrintCfg"]["employeeNo"]][1] += 1
            return 200, json.dumps({"FingerPrintStatus": {"StatusList": [{"cardReaderRecvStatus": 1}]}}), \
                "application/json"
        return None
