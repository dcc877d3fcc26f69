#!/usr/bin/python3
"""Round trip of a trivial command from page script to native code and back, next to a bare web
channel call that skips the command table, in the same run of the real program.

usage: xvfb-run -a dbus-run-session -- /usr/bin/python3 bench/command_roundtrip.py build/src/molarix [calls]
(a build with MOLARIX_TEST_HOOKS=ON, as `make test` makes it)
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import PageServer, Program, TestCertificate  # noqa: E402

# The two calls alternate, so that whatever else the page and the program do falls on both alike.
MEASURE = """(async (n) => {
  const calls = [() => molarix.invoke('test_echo', {value: 1}), () => window.__molarix_ping({value: 1})];
  const times = [[], []];
  for (let i = 0; i < 200; i++) { await calls[0](); await calls[1](); }   // warm-up
  for (let i = 0; i < n; i++) {
    for (let k = 0; k < 2; k++) { const t = performance.now(); await calls[k](); times[k].push(performance.now() - t); }
  }
  return times.map((list) => {
    const mean = list.reduce((a, b) => a + b, 0) / n;
    list.sort((a, b) => a - b);
    return {mean: mean, median: list[Math.floor(n / 2)], p99: list[Math.floor(n * 0.99)]};
  });
})(%d)"""


def main():
    binary = sys.argv[1]
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    with tempfile.TemporaryDirectory() as tmp:
        crm = PageServer({"/": "<!doctype html><title>bench</title>"}, TestCertificate(tmp))
        program = Program(binary, crm.origin).start()
        try:
            page = program.page(crm.origin)
            ours, bare = page.evaluate(MEASURE % calls)["ok"]
            print(f"calls: {calls}")
            for name, r in (("command table", ours), ("bare channel ", bare)):
                print(f"{name}: mean {r['mean'] * 1000:.0f} us, median {r['median'] * 1000:.0f} us,"
                      f" p99 {r['p99'] * 1000:.0f} us")
            print(f"ratio (mean): {ours['mean'] / bare['mean']:.2f}")
            page.close()
        finally:
            program.stop()
            crm.close()


if __name__ == "__main__":
    main()
