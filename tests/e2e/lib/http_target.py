# A local HTTP target for the front's scripts: GET /big serves SIZE bytes of
# a fixed pseudo-random pattern, POST answers the sha256 of the body it read,
# GET /small a short text. Prints "target listening on PORT" once bound.
import hashlib
import http.server
import os
import sys

SIZE = int(sys.argv[1]) if len(sys.argv) > 1 else 10 * 1024 * 1024
BLOCK = b"".join(hashlib.sha256(i.to_bytes(4, "big")).digest() for i in range(2048))
BIG = (BLOCK * (SIZE // len(BLOCK) + 1))[:SIZE]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/big":
            self.reply(BIG)
        elif self.path == "/headers":
            self.reply(str(self.headers).encode())
        else:
            self.reply(b"small\n")

    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        h = hashlib.sha256()
        while left > 0:
            chunk = self.rfile.read(min(left, 65536))
            if not chunk:
                break
            h.update(chunk)
            left -= len(chunk)
        self.reply((h.hexdigest() + "\n").encode())


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if os.environ.get("BIG_FILE"):
    with open(os.environ["BIG_FILE"], "wb") as f:
        f.write(BIG)
print("target listening on %d" % server.server_address[1], flush=True)
server.serve_forever()
