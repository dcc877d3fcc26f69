"""What the fake CRM servers share: a quiet request handler that records each request on its
fake and answers with a body, and a threaded https server on 127.0.0.1 with the test certificate."""
import http.server
import ssl
import threading


class RecordingHandler(http.server.BaseHTTPRequestHandler):
    """Subclasses set `fake`: the object whose `requests` list, guarded by its `lock`, gets every
    request as a dict (method, path, raw query, headers in lower case, raw body)."""

    fake = None

    def record(self, body: bytes) -> dict:
        path, _, query = self.path.partition("?")
        entry = {"method": self.command, "path": path, "query": query,
                 "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
        with self.fake.lock:
            self.fake.requests.append(entry)
        return entry

    def read_body(self) -> bytes:
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def answer(self, status, data, content_type):
        data = data.encode() if isinstance(data, str) else data
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def serve_https(handler, certificate, port=0):
    """Starts serving `handler` on 127.0.0.1:`port` (0 for any free one); stop it with
    shutdown() and server_close()."""

    class Server(http.server.ThreadingHTTPServer):
        allow_reuse_address = True
        daemon_threads = True

    server = Server(("127.0.0.1", port), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate.cert, certificate.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
