#!/usr/bin/python3
"""Starts and stops the program many times in a row on a busy machine and counts the runs that
did not end cleanly: a crash before or after the first window, or a start that never got there.

usage: xvfb-run -a dbus-run-session -- /usr/bin/python3 bench/start_stop.py BUILD_DIR [rounds] [busy]
(rounds 50 by default; busy: how many spinning processes load the machine meanwhile, 4 by default)
"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

FIRST_WINDOW = "window splash loaded"
START_BOUND_S = 60
# Long enough for the start-up threads (notification permission, the services' first turns).
RUN_AFTER_WINDOW_S = 3
EXIT_BOUND_S = 20


def one_round(binary: str) -> str:
    """'ok', or what went wrong."""
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), QTWEBENGINE_DISABLE_SANDBOX="1")
        process = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   errors="replace")
        seen = threading.Event()

        def read():
            for line in process.stdout:
                if FIRST_WINDOW in line:
                    seen.set()
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        deadline = time.monotonic() + START_BOUND_S
        while not seen.is_set() and process.poll() is None and time.monotonic() < deadline:
            seen.wait(0.1)
        if not seen.is_set():
            code = process.poll()
            process.kill()
            process.wait()
            return "no first window" if code is None else f"ended before its first window ({describe(code)})"
        time.sleep(RUN_AFTER_WINDOW_S)
        if process.poll() is not None:
            return f"ended on its own ({describe(process.returncode)})"
        process.send_signal(signal.SIGTERM)
        try:
            code = process.wait(timeout=EXIT_BOUND_S)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            return "did not end within the bound"
        reader.join(5)
        return "ok" if code in (0, -signal.SIGTERM) else f"unclean end ({describe(code)})"


def describe(code: int) -> str:
    return f"signal {signal.Signals(-code).name}" if code < 0 else f"exit code {code}"


def main():
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    busy = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(busy)]
    failures = []
    try:
        for n in range(1, rounds + 1):
            outcome = one_round(os.path.join(build, "src", "molarix"))
            print(f"{n:3}: {outcome}", flush=True)
            if outcome != "ok":
                failures.append((n, outcome))
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()
    print(f"rounds: {rounds}, busy processes: {busy}, clean: {rounds - len(failures)}, failed: {len(failures)}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
