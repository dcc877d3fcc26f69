#!/usr/bin/python3
"""The longest UI-thread wait while a page hands over 64 MiB: a cheap main-thread command called
every 5 ms from the bridge window while the CRM page passes a 64 MiB download's Base64 text to a
command, next to the same cheap calls with nothing else going on (the idle round trip), and then
while a foreign page in the main window sends 64 Mi characters four times (each refused by the
permission sets), in the same run of the real program.

usage: xvfb-run -a dbus-run-session -- /usr/bin/python3 bench/large_argument.py build/src/molarix [rounds]
(a build with MOLARIX_TEST_HOOKS=ON, as `make test` makes it)
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import Page, PageServer, Program, TestCertificate, wait_for  # noqa: E402
from test_shell_large import CHEAP_LOOP, MAKE_DATA, STOP_LOOP, figures  # noqa: E402
from tray_watcher import TrayWatcher  # noqa: E402


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory() as tmp:
        crm = PageServer({"/": "<!doctype html><title>bench</title>"}, TestCertificate(tmp))
        foreign = PageServer({"/": "<!doctype html><title>foreign</title>"})
        tray = TrayWatcher()
        program = Program(binary, crm.origin).start()
        try:
            page = program.page(crm.origin)
            tray.click_menu_entry("Bridge")
            target = wait_for(lambda: next((t for t in program.targets()
                                            if t.get("url", "").endswith("/bridge.html")), None), what="bridge")
            bridge = Page(target["webSocketDebuggerUrl"])
            wait_for(lambda: bridge.evaluate("typeof window.molarix") == {"ok": "object"}, what="bridge interface")
            page.evaluate(MAKE_DATA)

            def during(work):
                bridge.evaluate(CHEAP_LOOP)
                time.sleep(0.3)
                start = time.monotonic()
                work()
                took = time.monotonic() - start
                return figures(bridge.evaluate(STOP_LOOP)["ok"]), took

            during(lambda: time.sleep(3))  # the program's own start-up work settles first
            idle, _ = during(lambda: time.sleep(3))
            busy = []
            for _ in range(rounds):
                busy.append(during(lambda: page.evaluate("molarix.invoke('test_length', {value: window.bigData})")))
            print(f"idle round trip:  median {idle['median']:.1f} ms, longest {idle['longest']:.1f} ms"
                  f" ({idle['calls']} calls)")
            for n, (f, took) in enumerate(busy, 1):
                print(f"64 MiB hand-over #{n} ({took:.1f} s): median {f['median']:.1f} ms,"
                      f" longest {f['longest']:.1f} ms ({f['calls']} calls)")
            worst = max(f["longest"] for f, _ in busy)
            print(f"ratio (longest wait, worst hand-over over idle): {worst / max(idle['longest'], 0.1):.1f}")

            page.send("Page.navigate", url=foreign.origin + "/")
            wait_for(lambda: page.evaluate("location.origin").get("ok") == foreign.origin, what="the foreign page")
            wait_for(lambda: page.evaluate("typeof window.molarix") == {"ok": "object"}, what="its interface")
            page.evaluate("(window.huge = 'x'.repeat(64 << 20), 1)")
            refused = []
            f, took = during(lambda: refused.extend(
                page.evaluate("molarix.invoke('test_echo', {value: window.huge})") for _ in range(4)))
            assert all("not allowed by ACL" in r.get("err", "") for r in refused), refused
            print(f"foreign page, 4 x 64 Mi characters refused ({took:.1f} s): median {f['median']:.1f} ms,"
                  f" longest {f['longest']:.1f} ms ({f['calls']} calls)")
            bridge.close()
            page.close()
        finally:
            program.stop()
            tray.close()
            foreign.close()
            crm.close()


if __name__ == "__main__":
    main()
