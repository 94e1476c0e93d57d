#!/usr/bin/env python3
"""A small HTTP peer for POST tests, which nginx cannot be by itself.

echo_server.py PORT

POST (any path): 200 with the request body as the response body, in the
request's Content-Type.
GET (any path): 200 with the request head as text/plain: the request line
as received, then each header line in its order (a name's case kept, the
spacing made "Name: value"), so a test can see what came through a proxy.
Answers are HTTP/1.0 and the connection closes after each one.
"""
import http.server
import sys


class EchoHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "quillo-echo"

    def answer(self, body, content_type):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self.answer(body, self.headers.get("Content-Type") or "application/octet-stream")

    def do_GET(self):
        head = self.raw_requestline + b"".join(
            ("%s: %s\r\n" % (name, value)).encode("latin-1") for name, value in self.headers.items()
        )
        self.answer(head + b"\r\n", "text/plain")

    def log_message(self, format, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), format % args))


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), EchoHandler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
