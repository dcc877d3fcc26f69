#!/usr/bin/python3
"""From launch to the splash card's page having loaded, next to a bare web engine window showing
the same page, in the same run, a few rounds each.

usage: xvfb-run -a dbus-run-session -- /usr/bin/python3 bench/startup.py BUILD_DIR [rounds]
(a build with MOLARIX_TEST_HOOKS=ON, as `make test` makes it)
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def time_until(command, env, marker):
    start = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        for line in process.stdout:
            if marker in line:
                return time.monotonic() - start
        raise RuntimeError(f"{command[0]} ended before '{marker}'")
    finally:
        process.kill()
        process.wait()


def main():
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    page = os.path.join(ROOT, "pages", "splash-macos.html")
    ours, bare = [], []
    for _ in range(rounds):
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), QTWEBENGINE_DISABLE_SANDBOX="1")
            ours.append(time_until([os.path.join(build, "src", "molarix")], env, "window splash loaded"))
            bare.append(time_until([os.path.join(build, "bench", "bare_webengine"), page], env, "window splash loaded"))
    print(f"rounds: {rounds}")
    print(f"molarix splash: median {statistics.median(ours) * 1000:.0f} ms")
    print(f"bare window:    median {statistics.median(bare) * 1000:.0f} ms")
    print(f"ratio: {statistics.median(ours) / statistics.median(bare):.2f}")


if __name__ == "__main__":
    main()
