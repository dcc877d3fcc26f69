"""A local CRM server for the X-ray bridge's end-to-end tests: https on 127.0.0.1 with a test
CA, recording every request (method, path, raw query, headers, raw body) and answering through a
handler the test sets. It can be stopped and started again on the same port, which stays
reserved for it meanwhile."""
import json
import threading
import urllib.parse

from harness import ReservedPort
from https_fake import RecordingHandler, serve_https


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

        class Handler(RecordingHandler):
            fake = outer

            def do_GET(self):
                self.answer(200, outer.page, "text/html; charset=utf-8")

            def do_POST(self):
                record = self.record(self.read_body())
                action = urllib.parse.parse_qs(record["query"]).get("action", [""])[0]
                status, text = outer.handler(action, record["query"], record["headers"], record["body"])
                self.answer(status, text, "application/json")

        return Handler

    def start(self):
        self.server = serve_https(self._make_handler(), self.certificate, self.port)
        self.port = self.server.server_address[1]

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
