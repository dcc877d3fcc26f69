"""Screenshots of the real windows: the splash card, the main window on a fake CRM page, the
bridge window with its tabs (the Microscope tab idle and recording from a stand-in camera), the
update window (a release signed with a throw-away key on the fake CRM's feed), the diagnostics
code window and the diagnostics window. Run through scripts/screenshots.sh, which supplies the
display and the bus, and a network namespace when it can: there a fake terminal on 192.168.50.2
is paired for the Terminal tab's second shot."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import time


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))
from desk_fake_crm import DeskFakeCrm  # noqa: E402
from harness import Page, Program, TestCertificate, start_keyring, wait_for  # noqa: E402
from mjpeg_camera import MjpegCamera  # noqa: E402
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


RELEASE_NOTES = """Что нового в 0.7.4:
• X-ray: снимки DentWin уходят в CRM быстрее
• Микроскоп: запись не прерывается при смене сети
• Исправлена печать направлений"""


def signed_release(crm, folder):
    """Publishes a release 0.7.4 on the fake CRM's feed; gives the public key for the program."""
    key, pub, artifact = (os.path.join(folder, n) for n in ("release.key", "release.pub", "molarix-0.7.4"))
    run = lambda *a: subprocess.run(a, check=True, capture_output=True, timeout=30)
    run("minisign", "-G", "-W", "-p", pub, "-s", key)
    with open(artifact, "wb") as f:
        f.write(b"#!/bin/sh\n")
    run("minisign", "-S", "-s", key, "-m", artifact, "-t", "version:0.7.4")
    with open(artifact + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    crm.publish("/releases/molarix-0.7.4", b"#!/bin/sh\n")
    entry = {"url": crm.origin + "/releases/molarix-0.7.4", "signature": signature}
    crm.publish("/desktop/updates/latest.json", json.dumps(
        {"version": "0.7.4", "notes": RELEASE_NOTES, "platforms": {"linux-" + os.uname().machine: entry}}))
    with open(pub, "rb") as f:
        return base64.b64encode(f.read()).decode()


def page_at(program, name, timeout=30.0):
    target = wait_for(lambda: next((t for t in program.targets() if t.get("url", "").endswith("/" + name)), None),
                      timeout=timeout, what=f"the page {name}")
    page = Page(target["webSocketDebuggerUrl"])
    wait_for(lambda: page.evaluate("document.readyState") == {"ok": "complete"}, what=f"{name} loaded")
    return page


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
        crm = DeskFakeCrm(cert, FAKE_CRM)
        crm.redeem = lambda body: (200, '{"ok":true}')
        pubkey = signed_release(crm, tmp)
        terminal = None
        extra_env = {"MOLARIX_TEST_UPDATE_PUBKEY": pubkey}
        if IN_NETNS:
            from terminal_fake import FakeTerminal
            from terminal_fake_crm import default_answers
            from terminal_model import TerminalModel
            crm.actions.update(default_answers())
            crm.actions["attendance_terminal_users_sync"] = (200, "{}")
            crm.actions["attendance_terminal_job_poll"] = (200, '{"pending":false}')
            terminal = FakeTerminal(https_port=None)
            TerminalModel(terminal)
            extra_env.update(start_keyring(os.path.join(tmp, "keyring")))
        tray = TrayWatcher()
        camera = MjpegCamera()
        program = Program(binary, crm.origin, ca_file=cert.ca, extra_env=extra_env)
        os.makedirs(os.path.join(program.data_dir, "microscope"))
        with open(os.path.join(program.data_dir, "microscope", "settings.json"), "w") as f:
            json.dump({"source": camera.url, "plaque_title": "Клиника «Улыбка»", "plaque_line1": "+998 71 200-00-00",
                       "plaque_line2": "ulybka.example"}, f)
        program.start()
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
            wait_for(lambda: bridge_page.evaluate("document.getElementById('screen').classList.contains('offline')")
                     == {"ok": False}, what="the camera picture")
            time.sleep(1.0)
            shoot(bridge, os.path.join(out, "bridge-micro.png"))
            # Recording alone: no stream key is needed for it.
            bridge_page.evaluate("document.getElementById('optLive').click(), document.getElementById('goBtn').click(), 1")
            wait_for(lambda: bridge_page.evaluate("goText.textContent").get("ok") == "Остановить",
                     what="the recording on")
            time.sleep(4.0)
            shoot(bridge, os.path.join(out, "bridge-micro-live.png"))
            bridge_page.evaluate("document.getElementById('goBtn').click(), 1")
            wait_for(lambda: bridge_page.evaluate("goText.textContent").get("ok") == "В эфир", what="the recording off")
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

            # The first update check comes 15 s after start.
            toast = page_at(program, "update_toast.html", timeout=40)
            wait_for(lambda: toast.evaluate("document.getElementById('next').textContent") == {"ok": "v0.7.4"},
                     what="the offered release")
            time.sleep(0.5)
            shoot(window_id("Molarix — Доступно обновление", timeout=10), os.path.join(out, "update.png"))
            toast.evaluate("setTimeout(() => molarix.window.close(), 200), 1")
            toast.close()

            tray.click_menu_entry("Диагностика")
            code = page_at(program, "password.html")
            code.evaluate("document.getElementById('code').value = '4821 0375'")
            time.sleep(0.5)
            shoot(window_id("Molarix — Код диагностики", timeout=10), os.path.join(out, "password.png"))
            code.evaluate("document.getElementById('open').click(), 1")
            code.close()

            diagnostics = page_at(program, "diagnostics.html")
            wait_for(lambda: diagnostics.evaluate("document.getElementById('version').textContent") == {"ok": "0.7.3"},
                     what="the diagnostics report")
            time.sleep(0.5)
            window = window_id("Molarix — Диагностика", timeout=10)
            shoot(window, os.path.join(out, "diagnostics.png"))
            diagnostics.evaluate("document.getElementById('support').click(), 1")
            time.sleep(0.7)
            shoot(window, os.path.join(out, "diagnostics-support.png"))
            diagnostics.close()
            page.close()
        finally:
            program.stop()
            camera.close()
            crm.close()
            tray.close()
            if terminal:
                terminal.stop()


if __name__ == "__main__":
    main()
