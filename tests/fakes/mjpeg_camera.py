"""A microscope camera stand-in: an MJPEG stream (multipart JPEG over http) on 127.0.0.1 served to
any number of clients at once. The test can make it go silent (connections stay open, no frame
comes, new ones refused if it likes) or drop every connection and refuse new ones, and bring it
back."""
import io
import socket
import threading
import time

from PIL import Image, ImageDraw  # Debian's python3-pil

BOUNDARY = b"frame"


def jpeg_frames(count=10, size=(640, 480)):
    frames = []
    for n in range(count):
        image = Image.new("RGB", size, (20, 60 + n * 15, 90))
        draw = ImageDraw.Draw(image)
        draw.ellipse((200 + n * 10, 120, 440 + n * 10, 360), fill=(230, 200, 160))
        out = io.BytesIO()
        image.save(out, "JPEG", quality=80)
        frames.append(out.getvalue())
    return frames


class MjpegCamera:
    def __init__(self, fps=15):
        self.frames = jpeg_frames()
        self.interval = 1.0 / fps
        self.mode = "serving"  # "serving", "silent" or "down"
        self.refuse_new = False
        self.requests = []  # (path, Authorization header or None)
        self.lock = threading.Lock()
        self.clients = set()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}/?action=stream"
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            if self.mode == "down" or (self.mode == "silent" and self.refuse_new):
                conn.close()
                continue
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with self.lock:
            self.clients.add(conn)
        try:
            conn.settimeout(10)
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                request += chunk
            lines = request.decode("latin-1").split("\r\n")
            auth = next((l.split(":", 1)[1].strip() for l in lines[1:] if l.lower().startswith("authorization:")), None)
            with self.lock:
                self.requests.append((lines[0].split(" ")[1], auth))
            conn.sendall(b"HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\n"
                         b"Content-Type: multipart/x-mixed-replace; boundary=" + BOUNDARY + b"\r\n\r\n")
            n = 0
            while not self.closed and self.mode != "down":
                if self.mode == "serving":
                    frame = self.frames[n % len(self.frames)]
                    conn.sendall(b"--" + BOUNDARY + b"\r\nContent-Type: image/jpeg\r\nContent-Length: "
                                 + str(len(frame)).encode() + b"\r\n\r\n" + frame + b"\r\n")
                    n += 1
                time.sleep(self.interval)
        except OSError:
            pass
        finally:
            with self.lock:
                self.clients.discard(conn)
            conn.close()

    def go_silent(self, refuse_new=False):
        """Open connections stay open without a frame; with `refuse_new` new ones are closed at once."""
        self.refuse_new = refuse_new
        self.mode = "silent"

    def go_down(self):
        """Drops every connection and refuses new ones until `serve()`."""
        self.mode = "down"
        with self.lock:
            clients = list(self.clients)
        for c in clients:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def serve(self):
        self.mode = "serving"

    def close(self):
        self.closed = True
        self.go_down()
        self.listener.close()
