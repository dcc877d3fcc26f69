"""The CRM server as the terminal bridge's end-to-end tests need it: the X-ray fake's https
server and recording, with default answers for the terminal actions. Tests change `answers`
(action -> (status, body text)) or set `handler` for anything else. `TerminalCase` sets up the
rest of such a test's stand-ins."""
import json
import os
import tempfile
import unittest

from harness import Page, Program, TestCertificate, bridge_page, start_keyring
from terminal_fake import FakeTerminal
from tray_watcher import TrayWatcher
from xray_fake_crm import XrayFakeCrm

DEVICE_KEY = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123"
PASSWORD = "Admin12345"  # the terminal's admin password in `TerminalCase`


def default_answers():
    """The terminal actions' answers of a server that has the clinic and nothing to ask."""
    return {
        "attendance_terminal_pair": (200, json.dumps({
            "deviceKey": DEVICE_KEY, "terminalId": "t-1",
            "push": {"host": "crm.molarix.example", "port": 443, "path": "/attendance/push",
                     "user": "terminal-1", "password": "push secret&+", "protocol": "HTTPS"}})),
        "attendance_terminal_state": (200, json.dumps({"gaps": [], "lastSerial": 0})),
        "attendance_terminal_heartbeat": (200, json.dumps({"clockSkewWarn": False})),
        "attendance_terminal_users_sync": (200, "{}"),
        "attendance_terminal_backfill": (200, json.dumps({"results": [], "accepted": 0, "duplicates": 0})),
    }


class TerminalFakeCrm(XrayFakeCrm):
    def __init__(self, certificate):
        self.answers = default_answers()
        super().__init__(certificate)
        self.handler = lambda action, query, headers, body: self.answers.get(action, (404, '{"error":"unknown_action"}'))

    def bodies(self, action):
        return [self.json_of(r) for r in self.posts(action)]


class TerminalCase(unittest.TestCase):
    """A terminal test's stand-ins for the class, in one temporary folder: a fresh keyring, this
    server as `crm`, the fake terminal of `make_terminal()`, a tray watcher and a HOME that every
    start of the program (`start_program()`) shares."""

    @classmethod
    def make_terminal(cls) -> FakeTerminal:
        return FakeTerminal(password=PASSWORD)

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.keyring = start_keyring(os.path.join(cls.tmp.name, "keyring"))
        cls.crm = TerminalFakeCrm(TestCertificate(cls.tmp.name))
        cls.terminal = cls.make_terminal()
        cls.tray = TrayWatcher()
        cls.home = os.path.join(cls.tmp.name, "home")
        os.makedirs(cls.home)

    @classmethod
    def tearDownClass(cls):
        cls.tray.close()
        cls.terminal.stop()
        cls.crm.stop()
        cls.tmp.cleanup()

    @classmethod
    def make_program(cls) -> Program:
        return Program(os.environ["MOLARIX_BINARY"], cls.crm.origin, ca_file=cls.crm.certificate.ca, home=cls.home,
                       extra_env=cls.keyring)

    def start_program(self) -> Program:
        """A start of the program that ends with the test at the latest."""
        program = self.make_program().start()
        self.addCleanup(program.stop)
        return program

    def open_bridge(self, program: Program) -> Page:
        """The bridge page of `program`, opened from the tray, closed with the test at the latest."""
        self.tray.click_menu_entry("Bridge")
        page = bridge_page(program)
        self.addCleanup(page.close)
        return page
