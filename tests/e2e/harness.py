"""End-to-end harness: starts the real program with a temporary HOME against local fakes and
drives its pages over the DevTools protocol.

Run under `xvfb-run -a dbus-run-session --` (see tests/e2e/CMakeLists.txt).
"""
import contextlib
import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

import websocket  # Debian's python3-websocket

# The bridge window's page, one of the program's own.
BRIDGE = "molarix://localhost/bridge.html"


class ReservedPort:
    """A loopback port kept for one server of this test until `close()`. A port found free and
    handed over is open to any parallel test until its server binds it; this one stays bound
    (with SO_REUSEADDR, not listening), so the kernel gives it to no other bind or outgoing
    connection, while a server that sets SO_REUSEADDR itself (the web engine's DevTools,
    nginx, stunnel, Python's servers) still binds and listens on it. Unlistened, it refuses
    connections: a sure dead address too."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]

    def close(self):
        self.socket.close()


def wait_for(predicate, timeout=20.0, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


def start_keyring(folder: str) -> dict:
    """A fresh gnome-keyring on this test's private session bus, unlocked with a throw-away
    password; gives the environment the program needs to reach it."""
    run = os.path.join(folder, "run")
    os.makedirs(run, mode=0o700)
    env = dict(os.environ, HOME=folder, XDG_DATA_HOME=os.path.join(folder, "data"), XDG_RUNTIME_DIR=run)
    out = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"throwaway-password",
                         capture_output=True, env=env, timeout=30, check=True).stdout.decode()
    found = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return {k: v for k, v in found.items() if k == "GNOME_KEYRING_CONTROL"}


class TestCertificate:
    """A throw-away CA and a server certificate for 127.0.0.1, made with the openssl tool."""

    def __init__(self, folder: str):
        self.ca = os.path.join(folder, "ca.pem")
        self.cert = os.path.join(folder, "server.pem")
        self.key = os.path.join(folder, "server.key")
        ca_key = os.path.join(folder, "ca.key")
        csr = os.path.join(folder, "server.csr")
        ext = os.path.join(folder, "ext.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
        run = lambda *a: subprocess.run(a, check=True, capture_output=True)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", self.ca,
            "-days", "2", "-subj", "/CN=Molarix Test CA")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out", csr,
            "-subj", "/CN=127.0.0.1")
        run("openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", self.cert, "-days", "2", "-extfile", ext)


class PageServer:
    """Serves fixed pages on 127.0.0.1, over https when given a certificate. A page is its body,
    a (status, body) pair, or a dict with `status`, `body`, `headers` and `delay` (seconds before
    the answer)."""

    def __init__(self, pages: dict, certificate: TestCertificate | None = None):
        self.pages = pages
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                body = outer.pages.get(self.path.split("?")[0])
                if body is None:
                    self.send_response(404)
                    self.end_headers()
                    return
                if isinstance(body, tuple):
                    body = {"status": body[0], "body": body[1]}
                elif not isinstance(body, dict):
                    body = {"body": body}
                time.sleep(body.get("delay", 0))
                data = body.get("body", "").encode()
                self.send_response(body.get("status", 200))
                headers = {"Content-Type": "text/html; charset=utf-8", **body.get("headers", {})}
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        scheme = "http"
        if certificate:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(certificate.cert, certificate.key)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            scheme = "https"
        self.origin = f"{scheme}://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


class Page:
    """One page of the program, reached over the DevTools protocol."""

    def __init__(self, ws_url: str):
        self.ws = websocket.create_connection(ws_url, timeout=30, suppress_origin=True)
        self.next_id = 0

    def send(self, method: str, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise AssertionError(f"{method}: {message['error']}")
                return message["result"]

    def evaluate(self, expression: str):
        """Awaits the expression; gives {'ok': value} or {'err': text of the rejection}."""
        wrapped = ("(async () => { try { return {ok: await (" + expression + ")}; }"
                   " catch (e) { return {err: (e && e.message) ? e.message : String(e)}; } })()")
        result = self.send("Runtime.evaluate", expression=wrapped, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"evaluate failed: {result['exceptionDetails']}")
        return result["result"]["value"]

    def wait_loaded(self, url_prefix: str, timeout=20.0) -> "Page":
        """Waits until this target shows its document at `url_prefix`, loaded, with the program's
        interface connected (that comes asynchronously). A new window's first, empty document
        reports itself complete too, and may already have the interface."""
        probe = (f"location.href.startsWith({json.dumps(url_prefix)}) && document.readyState === 'complete'"
                 " && typeof window.molarix === 'object'")

        def loaded():
            try:
                return self.evaluate(probe) == {"ok": True}
            except AssertionError:  # the document went while it was asked
                return False
        wait_for(loaded, timeout=timeout, what=f"the page at {url_prefix} loaded")
        return self

    def close(self):
        with contextlib.suppress(Exception):
            self.ws.close()


class Program:
    """The real molarix executable with a temporary HOME."""

    def __init__(self, binary: str, crm_origin: str, ca_file: str | None = None, home: str | None = None,
                 extra_env: dict | None = None):
        self.binary = binary
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="molarix-e2e-")
        self.devtools = ReservedPort()
        self.devtools_port = self.devtools.port
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "QTWEBENGINE_DISABLE_SANDBOX": "1",
            "QTWEBENGINE_REMOTE_DEBUGGING": f"127.0.0.1:{self.devtools_port}",
            "MOLARIX_TEST_CRM_ORIGIN": crm_origin,
        })
        if ca_file:
            self.env["MOLARIX_TEST_CA_FILE"] = ca_file
        self.env.update(extra_env or {})
        self.data_dir = os.path.join(self.env["XDG_DATA_HOME"], "Molarix")
        self.output = open(os.path.join(self.home, "program-output.log"), "wb")
        self.process = None
        # Signals a test sent itself to end the program where it has no handler yet.
        self.ended_by = {signal.SIGKILL}

    def start(self):
        self.process = subprocess.Popen([self.binary], env=self.env, stdout=self.output, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)
        return self

    def launch_again(self, timeout=20):
        """A second launch with the same HOME; gives its exit code."""
        return subprocess.run([self.binary], env=self.env, capture_output=True, timeout=timeout).returncode

    def targets(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.devtools_port}/json", timeout=2) as r:
                return json.load(r)
        except OSError:
            return []

    def page(self, url_prefix: str, timeout=30.0) -> Page:
        """The page at an address starting with `url_prefix`, once that document has loaded."""
        target = wait_for(lambda: next((t for t in self.targets() if t.get("type") == "page"
                                        and t.get("url", "").startswith(url_prefix)), None),
                          timeout=timeout, what=f"a page at {url_prefix}")
        return Page(target["webSocketDebuggerUrl"]).wait_loaded(url_prefix)

    def instances(self) -> list[int]:
        """Process ids of this program running with this HOME (other tests run their own)."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{entry}/exe") != os.path.realpath(self.binary):
                    continue
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if f"HOME={self.home}".encode() in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                continue
        return found

    def log_text(self) -> str:
        path = os.path.join(self.data_dir, "logs", "Molarix.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        """Ends the program with SIGTERM when it still runs, then cleans up. Fails when that end
        was not clean (exit code 0 within the wait), or when the program had already died of a
        signal other than one the test sent itself (SIGKILL, or one given to `end_by`)."""
        failure = None
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                code = self.process.wait(timeout=10)
                if code != 0:
                    failure = f"the program ended with exit code {code} on SIGTERM"
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                failure = "the program did not end within 10 s of SIGTERM"
        elif self.process and self.process.returncode < 0 and -self.process.returncode not in self.ended_by:
            failure = f"the program died of signal {-self.process.returncode}"
        if failure:
            failure += ":\n" + self.output_tail()
        self.output.close()
        self.devtools.close()
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)
        if failure:
            raise AssertionError(failure)

    def end_by(self, sig):
        """Sends `sig` as a test that expects the program to die of it."""
        self.ended_by.add(sig)
        self.process.send_signal(sig)

    def output_tail(self, size=3000) -> str:
        self.output.flush()
        try:
            with open(self.output.name, "rb") as f:
                return f.read()[-size:].decode("utf-8", "replace")
        except OSError:
            return ""


def kill_all(programs):
    """Kills every instance the programs started, restarted ones included, and cleans up after
    them."""
    for program in programs:
        for pid in program.instances():
            os.kill(pid, signal.SIGKILL)
        program.stop()


def bridge_page(program: Program) -> Page:
    """The bridge page of `program` (opened by the caller, e.g. from the tray), once loaded."""
    return program.page(BRIDGE)


class PageHelpers:
    """Short forms for test cases that drive one page, `self.page`."""

    def js(self, expression):
        result = self.page.evaluate(expression)
        self.assertIn("ok", result, result)
        return result["ok"]

    def text(self, element_id):
        return self.js(f"document.getElementById('{element_id}').textContent")

    def click(self, element_id):
        self.js(f"document.getElementById('{element_id}').click(), 1")


class ProgramCase(unittest.TestCase):
    """Tests that share one run of the real program, started for the class on a fake https CRM
    origin serving PAGES. Subclasses add their own stand-ins through `extras()`, which gives
    objects with a `close()`; with OPEN_PAGE the main window's page is ready as `cls.page`."""

    PAGES = {"/": "<!doctype html><title>crm</title>"}
    OPEN_PAGE = True

    @classmethod
    def extras(cls) -> list:
        return []

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert = TestCertificate(cls.tmp.name)
        cls.crm = PageServer(cls.PAGES, cls.cert)
        cls.closing = [cls.crm, *cls.extras()]
        cls.program = Program(os.environ["MOLARIX_BINARY"], cls.crm.origin).start()
        cls.page = cls.program.page(cls.crm.origin) if cls.OPEN_PAGE else None

    @classmethod
    def tearDownClass(cls):
        if cls.page:
            cls.page.close()
        cls.program.stop()
        for thing in reversed(cls.closing):
            thing.close()
        cls.tmp.cleanup()
