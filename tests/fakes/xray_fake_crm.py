"""A local CRM server for the X-ray bridge's end-to-end tests: https on 127.0.0.1 with a test
CA, recording every request (method, path, raw query, headers, raw body) and answering through a
handler the test sets. It can be stopped and started again on the same port, which stays
reserved for it meanwhile."""
import http.server
import json
import ssl
import threading
import urllib.parse

from harness import ReservedPort


class XrayFakeCrm:
    def __init__(self, certificate, page="<!doctype html><title>crm</title>"):
        self.certificate = certificate
        self.page = page
        self.requests = []
        self.lock = threading.Lock()
        # handler(action, query, headers, body_bytes) -> (status, body text)
        self.handler = lambda action, query, headers, body: (200, "{}")
        self.server = None
        self.reserved = ReservedPort()  # held while this process lives
        self.port = self.reserved.port
        self.start()
        self.origin = f"https://127.0.0.1:{self.port}"

    def _make_handler(self):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _answer(self, status, body, content_type):
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                self._answer(200, outer.page, "text/html; charset=utf-8")

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                path, _, query = self.path.partition("?")
                record = {"method": "POST", "path": path, "query": query,
                          "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
                with outer.lock:
                    outer.requests.append(record)
                action = urllib.parse.parse_qs(query).get("action", [""])[0]
                status, text = outer.handler(action, query, record["headers"], body)
                self._answer(status, text, "application/json")

            def log_message(self, *args):
                pass

        return Handler

    def start(self):
        class Server(http.server.ThreadingHTTPServer):
            allow_reuse_address = True
            daemon_threads = True

        server = Server(("127.0.0.1", self.port), self._make_handler())
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.certificate.cert, self.certificate.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        self.port = server.server_address[1]
        self.server = server
        threading.Thread(target=server.serve_forever, daemon=True).start()

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    def posts(self, action):
        with self.lock:
            return [r for r in self.requests if urllib.parse.parse_qs(r["query"]).get("action", [""])[0] == action]

    def uploads(self):
        return [r for r in self.posts("xray_intake") if b'"check"' not in r["body"][:12]]

    @staticmethod
    def json_of(record):
        return json.loads(record["body"])
