"""Screenshots of the real windows: the splash card, the main window on a fake CRM page, the
bridge window with its tabs. Run through scripts/screenshots.sh, which supplies the display and
the bus, and a network namespace when it can: there a fake terminal on 192.168.50.2 is paired
for the Terminal tab's second shot."""
import json
import os
import subprocess
import sys
import tempfile
import time


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))
from harness import Page, PageServer, Program, TestCertificate, start_keyring, wait_for  # noqa: E402
from tray_watcher import TrayWatcher  # noqa: E402

IN_NETNS = os.environ.get("MOLARIX_IN_NETNS") == "1"

FAKE_CRM = """<!doctype html><html lang="ru"><head><meta charset="utf-8"><title>CRM</title>
<style>body{margin:0;font:15px system-ui,sans-serif;background:#f1f5f9;color:#0f172a}
header{background:#0f172a;color:#e2e8f0;padding:14px 24px;font-weight:700}
main{padding:24px}.card{background:#fff;border-radius:10px;padding:18px;margin-bottom:14px;
box-shadow:0 1px 3px rgba(0,0,0,.1)}</style></head>
<body><header>Тестовая CRM</header><main>
<div class="card"><b>Расписание на сегодня</b><p>09:00 — Иванова А. · осмотр</p><p>10:30 — Петров Б. · пломба</p></div>
<div class="card"><b>Пациенты</b><p>Всего: 128</p></div></main></body></html>"""


def window_id(title: str, timeout: float) -> str:
    def find():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                               capture_output=True, text=True, timeout=5)
        ids = found.stdout.split()
        return ids[-1] if ids else None
    return wait_for(find, timeout=timeout, interval=0.05, what=f"a visible window '{title}'")


def shoot(window: str, path: str):
    subprocess.run(["import", "-window", window, path], check=True, timeout=30)
    print(f"screenshots: {path}")


def pair_terminal(page: Page):
    """Pairs the fake terminal and lets the corrections fill the journal, as a user who answered
    yes to both questions would."""
    for command, args in (("terminal_pair", {"code": "ABCD1234", "ip": "192.168.50.2", "password": "Admin12345"}),
                          ("terminal_fix_clock", {}), ("terminal_apply_buttons", {})):
        result = page.evaluate(f"molarix.invoke('{command}', {json.dumps(args)})")
        if "ok" not in result:
            raise RuntimeError(f"screenshots: {command}: {result}")
    page.evaluate("document.querySelector('[data-tab=term]').click(), 1")


def main():
    binary, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        cert = TestCertificate(tmp)
        terminal = None
        extra_env = {}
        if IN_NETNS:
            from terminal_fake import FakeTerminal
            from terminal_fake_crm import TerminalFakeCrm
            from terminal_model import TerminalModel
            crm = TerminalFakeCrm(cert)
            crm.page = FAKE_CRM
            crm.answers["attendance_terminal_users_sync"] = (200, "{}")
            crm.answers["attendance_terminal_job_poll"] = (200, '{"pending":false}')
            crm.close = crm.stop
            terminal = FakeTerminal(https_port=None)
            TerminalModel(terminal)
            extra_env = start_keyring(os.path.join(tmp, "keyring"))
        else:
            crm = PageServer({"/": FAKE_CRM}, cert)
        tray = TrayWatcher()
        program = Program(binary, crm.origin, ca_file=cert.ca, extra_env=extra_env).start()
        try:
            # The card stays for 1.8 s; the logo has settled 0.5 s after it appears.
            splash = window_id("Molarix", timeout=30)
            time.sleep(0.7)
            shoot(splash, os.path.join(out, "splash.png"))

            page = program.page(crm.origin)
            wait_for(lambda: page.evaluate("document.readyState") == {"ok": "complete"}, what="the CRM page")
            time.sleep(2.0)  # past the splash card's close, so only the main window is left
            shoot(window_id("Molarix", timeout=10), os.path.join(out, "main.png"))

            tray.click_menu_entry("Bridge")
            wait_for(lambda: any(t.get("url", "").endswith("/bridge.html") for t in program.targets()),
                     what="the bridge page")
            bridge = window_id("Molarix - Bridge", timeout=20)
            time.sleep(1.5)
            shoot(bridge, os.path.join(out, "bridge.png"))
            target = next(t for t in program.targets() if t.get("url", "").endswith("/bridge.html"))
            bridge_page = Page(target["webSocketDebuggerUrl"])
            bridge_page.evaluate("document.querySelector('[data-tab=xray]').click(), 1")
            time.sleep(1.0)
            shoot(bridge, os.path.join(out, "bridge-xray.png"))
            bridge_page.evaluate("document.querySelector('[data-tab=term]').click(), 1")
            time.sleep(1.0)
            shoot(bridge, os.path.join(out, "bridge-terminal.png"))
            if terminal:
                pair_terminal(bridge_page)
                time.sleep(1.0)
                shoot(bridge, os.path.join(out, "bridge-terminal-paired.png"))
            bridge_page.close()
            page.close()
        finally:
            program.stop()
            crm.close()
            tray.close()
            if terminal:
                terminal.stop()


if __name__ == "__main__":
    main()
