"""The terminal search through the real program: the bridge page asks, the program probes by
multicast and lists what answered. Runs in a network namespace of its own (see CMakeLists.txt),
with a fake terminal answering discovery on 192.168.50.2."""
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from harness import Program, TestCertificate, bridge_page  # noqa: E402
from terminal_fake import FakeSadp, probe_match  # noqa: E402
from terminal_fake_crm import TerminalFakeCrm  # noqa: E402
from tray_watcher import TrayWatcher  # noqa: E402

BINARY = os.environ["MOLARIX_BINARY"]


class TerminalDiscovery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.crm = TerminalFakeCrm(TestCertificate(cls.tmp.name))
        cls.sadp = FakeSadp("192.168.50.2", [probe_match("192.168.50.2", serial="AT300F0001"),
                                             probe_match("203.0.113.9", serial="PUBLIC0001", mac="00:11:22:33:44:55")])
        cls.tray = TrayWatcher()
        cls.program = Program(BINARY, cls.crm.origin, ca_file=cls.crm.certificate.ca).start()
        cls.tray.click_menu_entry("Bridge")
        cls.page = bridge_page(cls.program)

    @classmethod
    def tearDownClass(cls):
        cls.page.close()
        cls.program.stop()
        cls.tray.close()
        cls.sadp.stop()
        cls.crm.stop()
        cls.tmp.cleanup()

    def test_search_lists_lan_terminals_once(self):
        started = time.monotonic()
        found = self.page.evaluate("molarix.invoke('terminal_discover', {})")
        took = time.monotonic() - started
        self.assertEqual(found, {"ok": [{"ip": "192.168.50.2", "model": "AT-300F", "serial": "AT300F0001",
                                         "mac": "a4:d5:c2:01:02:03", "firmware": "V3.2.30build 230101",
                                         "activated": True, "http_port": 80}]})
        self.assertGreaterEqual(took, 3.0)
        self.assertLess(took, 6.0)
        self.assertEqual(len(self.sadp.probes), 3)
        self.assertEqual(self.crm.requests, [])  # a search asks the network only


if __name__ == "__main__":
    unittest.main()
