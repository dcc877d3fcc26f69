"""Quitting the real program from the tray while a cycle waits on a terminal that does not answer:
the process ends by itself within a few seconds, with exit code 0, whether the terminal stays
silent or answers while the program is ending (the cycle then logs and talks TLS to the CRM
server during the end). Runs in a network namespace of its own (see CMakeLists.txt)."""
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from terminal_fake_crm import PASSWORD, TerminalCase  # noqa: E402
from test_terminal_pairing import TerminalModel  # noqa: E402

CLOCK = ("GET", "/ISAPI/System/time")
# The end waits 2 s for work in flight; the web engine's own shutdown comes on top.
END_BOUND_S = 8


class StallingTerminal:
    """The terminal model, except that while `stalling` a clock read waits for `answer`."""

    def __init__(self):
        self.model = TerminalModel()
        self.stalling = False
        self.stalled = threading.Event()
        self.answer = threading.Event()

    def __call__(self, record):
        if self.stalling and (record["method"], record["target"]) == CLOCK:
            self.stalled.set()
            self.answer.wait(60)
        return self.model(record)


class QuitDuringStalledExchange(TerminalCase):
    def test_quit_ends_the_process_while_a_terminal_exchange_stalls(self):
        paired = False
        for case, answer_after_s in (("the terminal never answers", None), ("it answers during the end", 0.5)):
            with self.subTest(case):
                stall = StallingTerminal()
                self.addCleanup(stall.answer.set)
                self.terminal.handler = stall
                self.tray.items.clear()  # the icon of an earlier run is gone with it
                program = self.start_program()
                page = self.open_bridge(program)
                if not paired:
                    args = '{"code": "ab12-cd34", "ip": "192.168.50.2", "password": "%s"}' % PASSWORD
                    self.assertIn("ok", page.evaluate(f"molarix.invoke('terminal_pair', {args})"))
                    paired = True
                stall.stalling = True
                self.assertEqual(page.evaluate("molarix.invoke('terminal_sync_now')"), {"ok": None})
                self.assertTrue(stall.stalled.wait(30), "the cycle did not reach the clock read")
                page.close()

                beats = len(self.crm.posts("attendance_terminal_heartbeat"))
                self.tray.click_menu_entry("Выход")
                asked = time.monotonic()
                if answer_after_s is not None:
                    threading.Timer(answer_after_s, stall.answer.set).start()
                code = program.process.wait(timeout=30)
                took = time.monotonic() - asked
                self.assertEqual(code, 0, program.log_text()[-3000:])
                self.assertLess(took, END_BOUND_S)
                if answer_after_s is None:
                    self.assertIn("background task(s) still running", program.log_text())
                else:  # the cycle went on to its heartbeat while the program was ending
                    self.assertGreater(len(self.crm.posts("attendance_terminal_heartbeat")), beats)
                stall.answer.set()
                program.stop()


if __name__ == "__main__":
    unittest.main()
