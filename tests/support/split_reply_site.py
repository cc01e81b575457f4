#!/usr/bin/env python3
"""A test site that answers GET with its head and, after a pause, its body
in a separate write, as many real sites do; each request line it reads is
appended to a file.

    python3 split_reply_site.py PORT LINES_FILE

Prints "listening" once it accepts connections. A request line without a
target is read the way this server reads it (an HTTP/0.9 request: the
answer is the body alone)."""
import http.server
import sys
import time

BODY = b"eighteen-byte-body"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(sys.argv[2], "a") as f:
            f.write(self.requestline + "\n")
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.flush()
        time.sleep(0.2)
        self.wfile.write(BODY)
        self.wfile.flush()


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
server.daemon_threads = True
print("listening", flush=True)
server.serve_forever()
