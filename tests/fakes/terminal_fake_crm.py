"""The CRM server as the terminal bridge's end-to-end tests need it: the X-ray fake's https
server and recording, with default answers for the terminal actions. Tests change `answers`
(action -> (status, body text)) or set `handler` for anything else."""
import json

from xray_fake_crm import XrayFakeCrm

DEVICE_KEY = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123"


def default_answers():
    """The terminal actions' answers of a server that has the clinic and nothing to ask."""
    return {
        "attendance_terminal_pair": (200, json.dumps({
            "deviceKey": DEVICE_KEY, "terminalId": "t-1",
            "push": {"host": "crm.molarix.example", "port": 443, "path": "/attendance/push",
                     "user": "terminal-1", "password": "push secret&+", "protocol": "HTTPS"}})),
        "attendance_terminal_state": (200, json.dumps({"gaps": [], "lastSerial": 0})),
        "attendance_terminal_heartbeat": (200, json.dumps({"clockSkewWarn": False})),
    }


class TerminalFakeCrm(XrayFakeCrm):
    def __init__(self, certificate):
        self.answers = default_answers()
        super().__init__(certificate)
        self.handler = lambda action, query, headers, body: self.answers.get(action, (404, '{"error":"unknown_action"}'))

    def bodies(self, action):
        return [self.json_of(r) for r in self.posts(action)]
