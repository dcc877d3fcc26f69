"""An attendance terminal for the end-to-end tests of the terminal bridge: its management
interface over http and https (a self-signed certificate made with the openssl tool) with digest
authentication checked against its password, scripted replies per request line, every request
recorded; and its discovery answers (multicast on port 37020).

The program only talks to LAN addresses on ports 80 and 443, so run the test inside a network
namespace of its own (tests/support/netns_run.sh gives 192.168.50.1 and 192.168.50.2)."""
import hashlib
import http.server
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time

DEFAULT_SERIAL = "AT300F20230101V0102AB1234567"


def md5(text: str) -> str:
    return hashlib.md5(text.encode()).hexdigest()


def digest_params(header: str) -> dict:
    """The parameters of a "Digest a=b, c="d"" value; names in lower case."""
    if not header.startswith("Digest "):
        return {}
    return {m.group(1).lower(): m.group(2) if m.group(2) is not None else m.group(3).strip()
            for m in re.finditer(r'(\w+)=(?:"([^"]*)"|([^,]*))', header[7:])}


def device_info_xml(name="Reception", model="AT-300F", serial=DEFAULT_SERIAL, mac="a4:d5:c2:01:02:03"):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<DeviceInfo version="2.0">\n'
            f"<deviceName>{name}</deviceName>\n<model>{model}</model>\n<serialNumber>{serial}</serialNumber>\n"
            f"<macAddress>{mac}</macAddress>\n<firmwareVersion>V3.2.30</firmwareVersion>\n"
            "<firmwareReleasedDate>build 230101</firmwareReleasedDate>\n</DeviceInfo>")


class FakeTerminal:
    """Replies come from `script[(method, target)]` (a list, used first, in order), then
    `answers[(method, target)]`, then `handler(request)` when set, else 404. A reply is
    (status, body) or (status, body, content_type). `target` is the path with its query."""

    def __init__(self, address="192.168.50.2", http_port=80, https_port=443, password="Admin12345",
                 serial=DEFAULT_SERIAL, name="Reception", model="AT-300F", mac="a4:d5:c2:01:02:03"):
        self.address = address
        self.password = password
        self.auth = True
        self.challenges = ['Digest realm="terminal", qop="auth", nonce="{nonce}"']
        self.nonce = md5(str(time.monotonic_ns()))
        self.answers = {("GET", "/ISAPI/System/deviceInfo"): (200, device_info_xml(name, model, serial, mac),
                                                              "application/xml")}
        self.script = {}
        self.handler = None
        self.requests = []
        self.lock = threading.Lock()
        self.servers = []
        self.folder = tempfile.mkdtemp(prefix="molarix-fake-terminal-")
        if http_port is not None:
            self._serve(http_port, None)
        if https_port is not None:
            cert, key = os.path.join(self.folder, "cert.pem"), os.path.join(self.folder, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=terminal"],
                           check=True, capture_output=True)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            self._serve(https_port, context)

    def _serve(self, port, context):
        outer = self
        scheme = "https" if context else "http"

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"  # connections stay open, as the terminal's do

            def _any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                record = {"scheme": scheme, "method": self.command, "target": self.path,
                          "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
                with outer.lock:
                    outer.requests.append(record)
                reply = outer._reply(record) if outer._authorized(record) else outer._challenge()
                status, text = reply[0], reply[1]
                content_type = reply[2] if len(reply) > 2 else "application/xml"
                headers = reply[3] if len(reply) > 3 else []
                data = text.encode() if isinstance(text, str) else text
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_PUT = do_POST = do_DELETE = _any

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            allow_reuse_address = True
            daemon_threads = True

        server = Server((self.address, port), Handler)
        if context:
            server.socket = context.wrap_socket(server.socket, server_side=True)
        self.servers.append(server)
        threading.Thread(target=server.serve_forever, daemon=True).start()

    def _authorized(self, record):
        if not self.auth:
            return True
        p = digest_params(record["headers"].get("authorization", ""))
        if p.get("username") != "admin" or p.get("nonce") != self.nonce or p.get("uri") != record["target"]:
            return False
        ha1 = md5(f"admin:{p.get('realm', '')}:{self.password}")
        ha2 = md5(f"{record['method']}:{record['target']}")
        if p.get("qop"):
            want = md5(f"{ha1}:{self.nonce}:{p.get('nc')}:{p.get('cnonce')}:{p['qop']}:{ha2}")
        else:
            want = md5(f"{ha1}:{self.nonce}:{ha2}")
        return p.get("response") == want

    def _challenge(self):
        headers = [("WWW-Authenticate", c.replace("{nonce}", self.nonce)) for c in self.challenges]
        return (401, "<userCheck><statusValue>401</statusValue></userCheck>", "application/xml", headers)

    def _reply(self, record):
        key = (record["method"], record["target"])
        with self.lock:
            queued = self.script.get(key)
            if queued:
                return queued.pop(0)
        if key in self.answers:
            return self.answers[key]
        if self.handler:
            reply = self.handler(record)
            if reply is not None:
                return reply
        return (404, "<ResponseStatus><statusCode>4</statusCode><subStatusCode>notSupport</subStatusCode>"
                     "</ResponseStatus>")

    def received(self, method=None, target=None):
        with self.lock:
            return [r for r in self.requests
                    if (method is None or r["method"] == method) and (target is None or r["target"] == target)]

    def stop(self):
        for server in self.servers:
            server.shutdown()
            server.server_close()
        self.servers = []
        shutil.rmtree(self.folder, ignore_errors=True)


def probe_match(ip, serial=DEFAULT_SERIAL, mac="a4:d5:c2:01:02:03", http_port="80", activated="true",
                model="AT-300F"):
    fields = [("DeviceDescription", model), ("DeviceSN", serial), ("MAC", mac), ("IPv4Address", ip),
              ("HttpPort", http_port), ("Activated", activated), ("SoftwareVersion", "V3.2.30build 230101")]
    inner = "".join(f"<{k}>{v}</{k}>" for k, v in fields if v)
    return f'<?xml version="1.0" encoding="UTF-8"?><ProbeMatch><Uuid>X</Uuid><Types>inquiry</Types>{inner}</ProbeMatch>'


class FakeSadp:
    """Answers every discovery probe with each of `replies`, sent to the group's port."""

    GROUP = "239.255.255.250"
    PORT = 37020

    def __init__(self, interface="192.168.50.2", replies=()):
        self.replies = list(replies)
        self.probes = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("0.0.0.0", self.PORT))
        membership = struct.pack("4s4s", socket.inet_aton(self.GROUP), socket.inet_aton(interface))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(interface))
        self.sock.settimeout(0.05)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                data, sender = self.sock.recvfrom(8192)
            except OSError:
                continue
            if b"<Probe><Uuid>" not in data:
                continue
            self.probes.append(data.decode(errors="replace"))
            for reply in list(self.replies):
                self.sock.sendto(reply.encode(), (self.GROUP, self.PORT))
                if sender[1] != self.PORT:
                    self.sock.sendto(reply.encode(), sender)

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()
