"""A local RTMPS ingest for the microscope's broadcasts: nginx with its RTMP module on a random
loopback port, run as this test's own process with its own configuration and prefix, behind a
stunnel TLS front holding a certificate of the test's CA. nginx asks a small http endpoint here
whether a stream key may publish, records every stream it accepts as FLV, and the test reads the
keys it was offered."""
import http.server
import os
import socket
import subprocess
import threading
import time
import urllib.parse

from harness import ReservedPort

NGINX_RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"


def _wait_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on port {port}")


class RtmpsIngest:
    def __init__(self, folder, certificate, key):
        self.folder = folder
        self.key = key
        self.offered = []  # stream keys nginx was asked about, in order
        self.published = []  # the accepted ones
        self.lock = threading.Lock()
        outer = self

        class Auth(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                form = urllib.parse.parse_qs(self.rfile.read(length).decode())
                name = form.get("name", [""])[0]
                ok = name == outer.key
                with outer.lock:
                    outer.offered.append(name)
                    if ok:
                        outer.published.append(name)
                self.send_response(200 if ok else 403)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.auth = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Auth)
        threading.Thread(target=self.auth.serve_forever, daemon=True).start()

        self.prefix = os.path.join(folder, "nginx")
        self.recordings = os.path.join(folder, "received")
        os.makedirs(os.path.join(self.prefix, "logs"), exist_ok=True)
        os.makedirs(self.recordings, exist_ok=True)
        self.ports = [ReservedPort(), ReservedPort()]  # nginx's, the TLS front's
        self.rtmp_port = self.ports[0].port
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""load_module {NGINX_RTMP_MODULE};
daemon off;
master_process off;
pid {self.prefix}/nginx.pid;
error_log {self.prefix}/logs/error.log info;
events {{ worker_connections 64; }}
rtmp {{
  server {{
    listen 127.0.0.1:{self.rtmp_port};
    application live2 {{
      live on;
      on_publish http://127.0.0.1:{self.auth.server_address[1]}/publish;
      record all;
      record_path {self.recordings};
      record_unique on;
    }}
  }}
}}
""")
        self.nginx = subprocess.Popen(["nginx", "-p", self.prefix, "-e", f"{self.prefix}/logs/error.log", "-c", conf],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _wait_port(self.rtmp_port)

        self.port = self.ports[1].port
        self.certificate = certificate
        self.stunnel = None
        self.front(certificate)
        self.target = f"rtmps://127.0.0.1:{self.port}/live2/{key}"

    def front(self, certificate):
        """(Re)starts the TLS front on the same port with the given certificate."""
        if self.stunnel:
            self.stunnel.terminate()
            self.stunnel.wait(timeout=10)
        conf = os.path.join(self.folder, "stunnel.conf")
        with open(conf, "w") as f:
            f.write(f"""foreground = yes
pid =
output = {self.folder}/stunnel.log
[rtmps]
accept = 127.0.0.1:{self.port}
connect = 127.0.0.1:{self.rtmp_port}
cert = {certificate.cert}
key = {certificate.key}
""")
        self.stunnel = subprocess.Popen(["stunnel4", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _wait_port(self.port)

    def received(self):
        return sorted(os.path.join(self.recordings, n) for n in os.listdir(self.recordings))

    def close(self):
        for p in (self.stunnel, self.nginx):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for port in self.ports:
            port.close()
        self.auth.shutdown()
