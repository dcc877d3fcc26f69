"""A local CRM server for the desktop services' end-to-end tests: https on 127.0.0.1 with a test
CA. GET answers from `files` (path -> bytes or text), so a test can publish a release feed and its
artifacts and change them between steps; POST to /api.php answers from `actions` (action ->
(status, text)) when it names the action, else goes to `redeem(body) -> (status, text)`.
Every request is recorded (method, path, query, headers, body)."""
import http.server
import ssl
import threading
import urllib.parse


class DeskFakeCrm:
    def __init__(self, certificate, page="<!doctype html><title>crm</title>"):
        self.files = {"/": page}
        self.requests = []
        self.lock = threading.Lock()
        self.redeem = lambda body: (403, "{}")
        self.actions = {}
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _record(self, body):
                path, _, query = self.path.partition("?")
                with outer.lock:
                    outer.requests.append({"method": self.command, "path": path, "query": query,
                                           "headers": {k.lower(): v for k, v in self.headers.items()},
                                           "body": body})
                return path

            def _answer(self, status, data, content_type):
                data = data.encode() if isinstance(data, str) else data
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                path = self._record(b"")
                with outer.lock:
                    data = outer.files.get(path)
                if data is None:
                    self._answer(404, "not found", "text/plain")
                elif path == "/":
                    self._answer(200, data, "text/html; charset=utf-8")
                else:
                    self._answer(200, data, "application/octet-stream")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                self._record(body)
                action = urllib.parse.parse_qs(self.path.partition("?")[2]).get("action", [""])[0]
                with outer.lock:
                    answer = outer.actions.get(action)
                status, text = answer if answer else outer.redeem(body)
                self._answer(status, text, "application/json")

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate.cert, certificate.key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.origin = f"https://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def publish(self, path, data):
        with self.lock:
            self.files[path] = data

    def received(self, method=None, path=None):
        with self.lock:
            return [r for r in self.requests
                    if (method is None or r["method"] == method) and (path is None or r["path"] == path)]

    def close(self):
        self.server.shutdown()
        self.server.server_close()
