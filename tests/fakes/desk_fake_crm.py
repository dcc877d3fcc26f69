"""A local CRM server for the desktop services' end-to-end tests: https on 127.0.0.1 with a test
CA. GET answers from `files` (path -> bytes or text), so a test can publish a release feed and its
artifacts and change them between steps; POST to /api.php answers from `actions` (action ->
(status, text)) when it names the action, else goes to `redeem(body) -> (status, text)`.
Every request is recorded (method, path, query, headers, body)."""
import threading
import urllib.parse

from https_fake import RecordingHandler, serve_https


class DeskFakeCrm:
    def __init__(self, certificate, page="<!doctype html><title>crm</title>"):
        self.files = {"/": page}
        self.requests = []
        self.lock = threading.Lock()
        self.redeem = lambda body: (403, "{}")
        self.actions = {}
        outer = self

        class Handler(RecordingHandler):
            fake = outer

            def do_GET(self):
                path = self.record(b"")["path"]
                with outer.lock:
                    data = outer.files.get(path)
                if data is None:
                    self.answer(404, "not found", "text/plain")
                elif path == "/":
                    self.answer(200, data, "text/html; charset=utf-8")
                else:
                    self.answer(200, data, "application/octet-stream")

            def do_POST(self):
                body = self.read_body()
                self.record(body)
                action = urllib.parse.parse_qs(self.path.partition("?")[2]).get("action", [""])[0]
                with outer.lock:
                    answer = outer.actions.get(action)
                status, text = answer if answer else outer.redeem(body)
                self.answer(status, text, "application/json")

        self.server = serve_https(Handler, certificate)
        self.origin = f"https://127.0.0.1:{self.server.server_address[1]}"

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
