#!/usr/bin/env python3
# A web fixture for the namespace scripts: answers /ip, /ip/ and / with the
# caller's address as plain text, /big with the file given, and logs
# "ADDRESS PATH" for every request to the log file given.
#   whoami_http.py PORT BIG_FILE LOG_FILE
import http.server
import sys

port, big, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with open(log, "a") as f:
            f.write("%s %s\n" % (self.client_address[0], self.path))
        if self.path == "/big":
            with open(big, "rb") as f:
                body = f.read()
        else:
            body = self.client_address[0].encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("0.0.0.0", port), Handler).serve_forever()
