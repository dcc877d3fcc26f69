"""Screenshots of the real windows: the splash card, the main window on a fake CRM page, the
bridge window with its tabs (the Microscope tab idle and recording from a stand-in camera), the
update window (a release signed with a throw-away key on the fake CRM's feed), the diagnostics
code window and the diagnostics window. Run through scripts/screenshots.sh, which supplies the
display and the bus, and a network namespace when it can: there a fake terminal on 192.168.50.2
is paired for the Terminal tab's second shot. Each shot waits for what the program shows, never
for a fixed time: the page's own document loaded, its data in place, its picture settled."""
import base64
import json
import os
import subprocess
import sys
import tempfile

import websocket  # Debian's python3-websocket


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))
from desk_fake_crm import DeskFakeCrm  # noqa: E402
from harness import Page, Program, TestCertificate, start_keyring, wait_for  # noqa: E402
from mjpeg_camera import MjpegCamera  # noqa: E402
from tray_watcher import TrayWatcher  # noqa: E402

IN_NETNS = os.environ.get("MOLARIX_IN_NETNS") == "1"
SPLASH_ATTEMPTS = 3
OWN_PAGES = "molarix://localhost/"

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


# Resolves once the page shows its final picture: its fonts loaded, its own images decoded (the
# camera's stream never ends, so it is left out), its finite animations and transitions over, and
# two frames drawn since.
SETTLED = """(async () => {
    await document.fonts.ready;
    await Promise.all([...document.images].filter((i) => i.src && !i.src.startsWith('http'))
        .map((i) => i.decode().catch(() => {})));
    await Promise.all(document.getAnimations()
        .filter((a) => a.playState !== 'finished' && a.effect && a.effect.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => {})));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return true;
})()"""


def settled(page: Page):
    if page.evaluate(SETTLED) != {"ok": True}:
        raise RuntimeError("screenshots: a page did not settle")


def toast_gone(page: Page):
    """The bridge's passing notice (the last command's answer) is not part of a tab's picture."""
    wait_for(lambda: page.evaluate("document.getElementById('toast').classList.contains('on')") == {"ok": False},
             what="the notice gone")


def text_of(page: Page, element_id: str):
    return page.evaluate(f"document.getElementById('{element_id}').textContent").get("ok")


def recording_rate(text) -> float:
    """The megabits a second of the bridge's "Поток" figure ("3.0 Мбит/с"); 0 for anything else."""
    try:
        return float((text or "").removesuffix(" Мбит/с"))
    except ValueError:
        return 0.0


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
    platform = "linux-" + os.uname().machine
    run("minisign", "-S", "-s", key, "-m", artifact, "-t", f"version:0.7.4 platform:{platform}")
    with open(artifact + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    crm.publish("/releases/molarix-0.7.4", b"#!/bin/sh\n")
    entry = {"url": crm.origin + "/releases/molarix-0.7.4", "signature": signature}
    crm.publish("/desktop/updates/latest.json", json.dumps(
        {"version": "0.7.4", "notes": RELEASE_NOTES, "platforms": {platform: entry}}))
    with open(pub, "rb") as f:
        return base64.b64encode(f.read()).decode()


def page_at(program, name, timeout=30.0):
    page = program.page(OWN_PAGES + name, timeout=timeout)
    settled(page)
    return page


def splash_target(program):
    # The card's page: splash.html, or its macOS form where the build configuration names that.
    return next((t for t in program.targets() if t.get("url", "").startswith(OWN_PAGES + "splash")), None)


def shoot_splash(program, path) -> bool:
    """The splash card, once its logo has settled; False when the program closed the card first
    (it stays for a fixed time from the start, which a loaded machine can use up)."""
    target = wait_for(lambda: splash_target(program), timeout=60, what="the splash page")
    page = Page(target["webSocketDebuggerUrl"])
    try:
        page.wait_loaded(target["url"])
        settled(page)
        shoot(window_id("Molarix", timeout=5), path)
        # Still there after the shot: the picture is the card's, not a closing or another window.
        return splash_target(program) is not None
    except (AssertionError, RuntimeError, OSError, subprocess.CalledProcessError, websocket.WebSocketException):
        return False
    finally:
        page.close()


def pair_terminal(page: Page):
    """Pairs the fake terminal and lets the corrections fill the journal, as a user who answered
    yes to both questions would."""
    for command, args in (("terminal_pair", {"code": "ABCD1234", "ip": "192.168.50.2", "password": "Admin12345"}),
                          ("terminal_fix_clock", {}), ("terminal_apply_buttons", {})):
        result = page.evaluate(f"molarix.invoke('{command}', {json.dumps(args)})")
        if "ok" not in result:
            raise RuntimeError(f"screenshots: {command}: {result}")
    page.evaluate("document.querySelector('[data-tab=term]').click(), 1")
    wait_for(lambda: page.evaluate("['tFixClock', 'tFixButtons'].every((id) => document.getElementById(id).hidden)"
                           " && document.getElementById('tState').classList.contains('on')")
             == {"ok": True}, what="the paired terminal working")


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
            crm.actions["attendance_terminal_job_poll"] = (200, '{"pending":false}')
            terminal = FakeTerminal(https_port=None)
            TerminalModel(terminal)
            extra_env.update(start_keyring(os.path.join(tmp, "keyring")))
        tray = TrayWatcher()
        camera = MjpegCamera()
        home = os.path.join(tmp, "home")
        microscope = os.path.join(home, ".local", "share", "Molarix", "microscope")
        os.makedirs(microscope)
        with open(os.path.join(microscope, "settings.json"), "w") as f:
            json.dump({"source": camera.url, "plaque_title": "Клиника «Улыбка»", "plaque_line1": "+998 71 200-00-00",
                       "plaque_line2": "ulybka.example"}, f)
        program = None
        try:
            for attempt in range(1, SPLASH_ATTEMPTS + 1):
                program = Program(binary, crm.origin, ca_file=cert.ca, home=home, extra_env=extra_env).start()
                if shoot_splash(program, os.path.join(out, "splash.png")):
                    break
                print(f"screenshots: the splash card closed before its shot (attempt {attempt}); starting again")
                program.stop()
            else:
                raise RuntimeError("screenshots: the splash card never stayed long enough for its shot")

            page = program.page(crm.origin)
            # The main window is shown when the splash card goes.
            wait_for(lambda: splash_target(program) is None, what="the splash card closed")
            main_window = window_id("Molarix", timeout=10)
            settled(page)
            shoot(main_window, os.path.join(out, "main.png"))

            tray.click_menu_entry("Bridge")
            bridge_page = page_at(program, "bridge.html")
            bridge = window_id("Molarix - Bridge", timeout=20)
            wait_for(lambda: text_of(bridge_page, "mToday") not in (None, "—"), what="the microscope's state")
            settled(bridge_page)
            shoot(bridge, os.path.join(out, "bridge.png"))
            wait_for(lambda: bridge_page.evaluate("!document.getElementById('screen').classList.contains('offline')"
                                                 " && document.getElementById('live').naturalWidth > 0")
                     == {"ok": True}, what="the camera picture")
            settled(bridge_page)
            shoot(bridge, os.path.join(out, "bridge-micro.png"))
            # Recording alone: no stream key is needed for it.
            bridge_page.evaluate("document.getElementById('optLive').click(), document.getElementById('goBtn').click(), 1")
            wait_for(lambda: text_of(bridge_page, "goText") == "Остановить", what="the recording on")
            # ffmpeg's first report comes before any bytes are out: wait for a real rate.
            wait_for(lambda: text_of(bridge_page, "mFps") != "—" and recording_rate(text_of(bridge_page, "mRate")) > 0,
                     timeout=30, what="the recording's rate")
            settled(bridge_page)
            shoot(bridge, os.path.join(out, "bridge-micro-live.png"))
            bridge_page.evaluate("document.getElementById('goBtn').click(), 1")
            wait_for(lambda: text_of(bridge_page, "goText") == "В эфир", what="the recording off")
            for tab, view, name in (("xray", "viewXray", "bridge-xray.png"), ("term", "viewTerm", "bridge-terminal.png")):
                bridge_page.evaluate(f"document.querySelector('[data-tab={tab}]').click(), 1")
                wait_for(lambda: bridge_page.evaluate(f"document.getElementById('{view}').hidden") == {"ok": False},
                         what=f"the {tab} tab")
                toast_gone(bridge_page)
                settled(bridge_page)
                shoot(bridge, os.path.join(out, name))
            if terminal:
                pair_terminal(bridge_page)
                toast_gone(bridge_page)
                settled(bridge_page)
                shoot(bridge, os.path.join(out, "bridge-terminal-paired.png"))
            bridge_page.close()

            # The first update check comes 15 s after start.
            toast = page_at(program, "update_toast.html", timeout=60)
            wait_for(lambda: text_of(toast, "next") == "v0.7.4", what="the offered release")
            settled(toast)
            shoot(window_id("Molarix — Доступно обновление", timeout=10), os.path.join(out, "update.png"))
            toast.evaluate("setTimeout(() => molarix.window.close(), 200), 1")
            toast.close()

            tray.click_menu_entry("Диагностика")
            code = page_at(program, "password.html")
            code.evaluate("document.getElementById('code').value = '4821 0375'")
            settled(code)
            shoot(window_id("Molarix — Код диагностики", timeout=10), os.path.join(out, "password.png"))
            # The field is read again at the click, in the same document the value went into.
            code.evaluate("document.getElementById('code').value = '4821 0375', document.getElementById('open').click(), 1")
            code.close()

            diagnostics = page_at(program, "diagnostics.html")
            wait_for(lambda: text_of(diagnostics, "version") == "0.7.3", what="the diagnostics report")
            settled(diagnostics)
            window = window_id("Molarix — Диагностика", timeout=10)
            shoot(window, os.path.join(out, "diagnostics.png"))
            diagnostics.evaluate("document.getElementById('support').click(), 1")
            wait_for(lambda: text_of(diagnostics, "supportCode") not in (None, "— — — — —"), what="the support code")
            settled(diagnostics)
            shoot(window, os.path.join(out, "diagnostics-support.png"))
            diagnostics.close()
            page.close()
        finally:
            if program:
                program.stop()
            camera.close()
            crm.close()
            tray.close()
            if terminal:
                terminal.stop()


if __name__ == "__main__":
    main()
