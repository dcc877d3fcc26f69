"""The real program never changes its environment while a second thread of it runs: from launch
through the first windows and the background services' first work. The preloaded guard
(tests/support/env_guard.c) writes down every such change."""
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import PageServer, Program, TestCertificate, wait_for  # noqa: E402


class StartupEnvironment(unittest.TestCase):
    def test_no_environment_change_while_other_threads_run(self):
        with tempfile.TemporaryDirectory() as tmp:
            cert = TestCertificate(tmp)
            crm = PageServer({"/": "<!doctype html><title>crm</title>"}, cert)
            changes = os.path.join(tmp, "environment-changes.log")
            # A launcher's start-up token is set too: the display layer unsets it on its own.
            program = Program(os.environ["MOLARIX_BINARY"], crm.origin, extra_env={
                "LD_PRELOAD": os.environ["MOLARIX_ENV_GUARD"], "ENV_GUARD_LOG": changes,
                "DESKTOP_STARTUP_ID": "e2e-launcher_TIME0"}).start()
            try:
                page = program.page(crm.origin)
                with open(f"/proc/{program.process.pid}/maps") as maps:
                    self.assertIn("libenv_guard.so", maps.read(), "the guard is not loaded")
                # The splash timer, the notification permission and the background services
                # have had their first turn by now.
                wait_for(lambda: page.evaluate("document.visibilityState") == {"ok": "visible"}, what="main window")
                time.sleep(3)
                page.close()
            finally:
                program.stop()
                crm.close()
            recorded = ""
            if os.path.exists(changes):
                with open(changes) as f:
                    recorded = f.read()
            self.assertEqual(recorded, "", "the environment changed while other threads ran:\n" + recorded[:4000])


if __name__ == "__main__":
    unittest.main()
