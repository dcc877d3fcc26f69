"""The end of the real program and its writes on a failing disk: a restart starts the next process
only once the work in flight is done, and the old one ends at once; a start right after a quit
waits for the old one; a tray switch killed inside its write or refused by a full disk leaves the
previous settings.json (strace delays or fails the write); the log file takes lines again after
its writes failed, and says how many it missed."""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import PageServer, Program, TestCertificate, kill_all, wait_for  # noqa: E402
from tray_watcher import TrayWatcher  # noqa: E402

BINARY = os.environ["MOLARIX_BINARY"]
NOTIFICATIONS = "🔔 Уведомления вкл/выкл"
SWITCHED_OFF = '{\n  "notifications_enabled": false,\n  "mobile_mode": false\n}'
TICKS = os.sysconf("SC_CLK_TCK")


def started_at(pid: int) -> float:
    """When a process started, on the CLOCK_BOOTTIME scale."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[19]) / TICKS


def box_shown(title: str) -> bool:
    return bool(subprocess.run(["xdotool", "search", "--name", f"^{title}$"],
                               capture_output=True, text=True).stdout.strip())


class Strace:
    """strace on the program's writes to the given files; `threads` follows every thread."""

    def __init__(self, pid: int, inject: str, paths: list[str], threads=False):
        args = ["strace", "-qq", "-o", "/dev/null", "-p", str(pid), "-e", "trace=write", "-e", f"inject=write:{inject}"]
        for path in paths:
            args += ["-P", path]
        self.process = subprocess.Popen(args + (["-f"] if threads else []), stderr=subprocess.DEVNULL)
        # Attached once the program's state shows a tracer.
        wait_for(lambda: self.traced(pid), what="strace attached")

    @staticmethod
    def traced(pid: int) -> bool:
        with open(f"/proc/{pid}/status") as f:
            return any(line.startswith("TracerPid:") and line.split()[1] != "0" for line in f)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class ProgramEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.crm = PageServer({"/": "<!doctype html><title>crm</title>"}, TestCertificate(cls.tmp.name))
        cls.home = os.path.join(cls.tmp.name, "home")
        os.makedirs(cls.home)
        cls.tray = TrayWatcher()
        cls.programs = []

    @classmethod
    def tearDownClass(cls):
        kill_all(cls.programs)
        cls.tray.close()
        cls.crm.close()
        cls.tmp.cleanup()

    def start(self) -> Program:
        self.tray.items.clear()
        program = Program(BINARY, self.crm.origin, os.path.join(self.tmp.name, "ca.pem"), home=self.home).start()
        self.programs.append(program)
        self.tray.item()
        return program

    def settings_path(self, program):
        return os.path.join(program.data_dir, "settings.json")

    def settings_text(self, program):
        with open(self.settings_path(program)) as f:
            return f.read()

    def settings_write_paths(self, program) -> list[str]:
        """settings.json and the temporary names this process may write it through."""
        pid = program.process.pid
        return [self.settings_path(program)] + [
            os.path.join(program.data_dir, f".mx-{pid:08x}{n:08x}.part") for n in range(200)]

    def check_mark(self):
        return next(p.get("toggle-state") for _, p in self.tray.menu_entries() if p.get("label") == NOTIFICATIONS)

    def quit(self, program):
        self.tray.click_menu_entry("Выход")
        wait_for(lambda: not program.instances(), what="the program to end")

    def test_a_switch_cut_in_its_write_or_refused_by_a_full_disk_leaves_the_saved_settings(self):
        data_dir = os.path.join(self.home, ".local", "share", "Molarix")
        os.makedirs(data_dir, exist_ok=True)
        with open(os.path.join(data_dir, "settings.json"), "w") as f:
            f.write(SWITCHED_OFF)
        program = self.start()
        wait_for(lambda: self.check_mark() == 0, what="the switch off, as saved")

        # Killed while the new settings are being written.
        strace = Strace(program.process.pid, "delay_enter=10s", self.settings_write_paths(program))
        self.tray.click_menu_entry(NOTIFICATIONS)
        wait_for(lambda: any(n.endswith(".part") for n in os.listdir(program.data_dir))
                 or os.path.getsize(self.settings_path(program)) == 0, what="the write begun")
        program.process.send_signal(signal.SIGKILL)
        # The tracer hands the killed process over only when it lets go of it.
        strace.stop()
        program.process.wait(timeout=10)
        self.assertEqual(self.settings_text(program), SWITCHED_OFF)

        # The next start shows the switch off and leaves no piece of the cut write.
        program = self.start()
        wait_for(lambda: self.check_mark() == 0, what="the switch off after the restart")
        self.assertEqual([n for n in os.listdir(program.data_dir) if n.endswith(".part")], [])

        # A full disk: the switch stays off, says why, and the file is as it was.
        strace = Strace(program.process.pid, "error=ENOSPC", self.settings_write_paths(program))
        self.tray.click_menu_entry(NOTIFICATIONS)
        wait_for(lambda: box_shown("Настройки не сохранены"), what="the message box")
        strace.stop()
        wait_for(lambda: self.check_mark() == 0, what="the check mark shown off again")
        self.assertEqual(self.settings_text(program), SWITCHED_OFF)
        self.assertIn("settings not saved", program.log_text())
        self.assertIn("No space left on device", program.log_text())
        # With room again the switch works.
        self.tray.click_menu_entry(NOTIFICATIONS)
        wait_for(lambda: '"notifications_enabled": true' in self.settings_text(program), what="the switch saved")
        self.quit(program)

    def test_b_the_log_takes_lines_again_after_its_writes_failed(self):
        program = self.start()
        page = program.page(self.crm.origin)
        log_file = os.path.join(program.data_dir, "logs", "Molarix.log")
        strace = Strace(program.process.pid, "error=ENOSPC", [log_file], threads=True)
        for n in range(3):
            self.assertEqual(page.evaluate(f"molarix.log('info', 'while full {n}')"), {"ok": None})
        strace.stop()
        wait_for(lambda: page.evaluate("molarix.log('info', 'room again')") and "room again" in program.log_text(),
                 what="a line in the file again")
        text = program.log_text()
        self.assertNotIn("while full", text)
        self.assertRegex(text, r"log: \d+ line\(s\) not written to this file \(No space left on device\)")
        page.close()
        self.quit(program)

    def test_c_the_next_process_starts_only_once_the_work_in_flight_is_done(self):
        program = self.start()
        page = program.page(self.crm.origin)
        page.evaluate("void molarix.invoke('test_echo_after', {ms: 1500, value: {}})")
        time.sleep(0.2)  # the call has reached its task
        first = program.process.pid
        ended = {}
        waiter = threading.Thread(target=lambda: (program.process.wait(timeout=20),
                                                  ended.update(at=time.clock_gettime(time.CLOCK_BOOTTIME))))
        waiter.start()
        asked = time.clock_gettime(time.CLOCK_BOOTTIME)
        self.tray.click_menu_entry("Перезапустить")
        self.tray.items.clear()  # the old icon; the next one comes with the next process
        successor = wait_for(lambda: next((p for p in program.instances() if p != first), None), timeout=30,
                             what="the next process")
        waiter.join()
        began = started_at(successor)
        print(f"restart: next process {began - asked:.2f} s after the click, "
              f"the old one ended {ended['at'] - began:+.2f} s after it", file=sys.stderr)
        self.assertGreaterEqual(began - asked, 1.2)  # the task's 1.5 s, less the wait above
        self.assertLess(ended["at"] - began, 0.5)

        # A start right after a quit, while the old process still waits for its task, is not
        # lost: it waits for the old process to end, then runs.
        self.tray.item()
        page = program.page(self.crm.origin)  # the successor answers on the same port
        page.evaluate("void molarix.invoke('test_echo_after', {ms: 2000, value: {}})")
        time.sleep(0.2)
        self.tray.click_menu_entry("Выход")
        self.tray.items.clear()
        wait_for(lambda: not program.targets(), what="the old process's windows gone")
        again = Program(BINARY, self.crm.origin, home=self.home).start()
        self.programs.append(again)
        overlap = []

        def old_gone():
            alive = successor in again.instances()
            if alive and self.tray.items:
                overlap.append(True)
            return not alive
        wait_for(old_gone, what="the old process to end")
        self.tray.item()
        self.assertEqual(overlap, [], "the new start worked while the old process still did")
        self.assertEqual(again.instances(), [again.process.pid])
        self.quit(again)

if __name__ == "__main__":
    unittest.main(verbosity=2)
