#!/usr/bin/env python3
"""TLS peers for the tests of the TLS transport, one port per way of behaving,
all in one process on 127.0.0.1.

tls_peer.py CERTDIR MODE=PORT...

Every mode that makes a handshake reads the request head (to its empty line,
at most 64 KiB), answers with RESPONSE_HEAD and a close-delimited body, and
ends the connection as its mode says. The body is BODY unless said otherwise.

  close-notify    server.pem; the body, then close_notify, then the TCP close
  cut             server.pem; the body, then the TCP close without close_notify
  wrong-name      wrong-name.pem (other.test); as close-notify when taken
  expired         expired.pem; as close-notify when taken
  future          future.pem (valid only from next year); as close-notify
  self-signed     self-signed.pem; as close-notify when taken
  other-ca        other-ca-leaf.pem (from "Quillo Other CA"); as close-notify
  client-only     client-only.pem (the test CA's, but for client authentication
                  alone); as close-notify when taken
  sni             server.pem; the body is "sni: NAME\\n" with the server name
                  the ClientHello asked for, or "sni: none\\n"
  stall           reads the ClientHello and never answers; holds the
                  connection until the client ends it (or HOLD_SECONDS)
  plain           answers the ClientHello with a plain HTTP 400, then closes
  garbage         answers the ClientHello with GARBAGE, then closes
  old-protocol    server.pem, but TLS 1.0 and 1.1 only: a client that keeps
                  to 1.2 and later finds nothing to agree on

python3 tls_peer.py --body prints BODY, for tests that compare it.
The other TLS modes speak TLS 1.2 and 1.3, as a current server does. Every socket
wait is bounded by HOLD_SECONDS, so no connection outlives a test by long.
"""
import socket
import ssl
import sys
import threading
import warnings

BODY = b"".join(b"line %03d of the TLS peer's close-delimited body\n" % i for i in range(64))
RESPONSE_HEAD = b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"
PLAIN_ANSWER = b"HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\nnot TLS\n"
# No TLS record starts with a zero byte (content types are 20 to 24).
GARBAGE = b"\x00" + bytes((i * 37 + 11) % 256 for i in range(1, 4096))
HEAD_LIMIT = 65536
HOLD_SECONDS = 60

CERTS = {
    "close-notify": "server",
    "cut": "server",
    "sni": "server",
    "wrong-name": "wrong-name",
    "expired": "expired",
    "future": "future",
    "self-signed": "self-signed",
    "other-ca": "other-ca-leaf",
    "client-only": "client-only",
    "old-protocol": "server",
}
RAW_MODES = ("stall", "plain", "garbage")


def context(certdir, stem, seen, old=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if stem == "server" and old:
        # Python calls these versions deprecated; serving them is the point.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    else:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(f"{certdir}/{stem}.pem", f"{certdir}/{stem}.key")

    def remember(sslobj, name, _ctx):
        seen[id(sslobj)] = name

    ctx.sni_callback = remember
    return ctx


class Tls:
    """A server side TLS session over a socket through memory BIOs, so that
    what goes on the wire, and when the connection ends, is ours to say."""

    def __init__(self, sock, ctx):
        self.sock = sock
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def run(self, operation):
        while True:
            try:
                result = operation()
                self.flush()
                return result
            except ssl.SSLWantReadError:
                self.flush()
                data = self.sock.recv(65536)
                if not data:
                    raise EOFError("the client closed")
                self.incoming.write(data)

    def read_head(self):
        head = b""
        while b"\r\n\r\n" not in head and len(head) < HEAD_LIMIT:
            head += self.run(lambda: self.obj.read(65536))
        return head

    def send(self, data):
        self.run(lambda: self.obj.write(data))

    def close_notify(self):
        try:
            self.obj.unwrap()
        except ssl.SSLWantReadError:
            pass  # the client's own close_notify is not waited for
        self.flush()


def serve_tls(sock, mode, ctx, seen):
    tls = Tls(sock, ctx)
    tls.run(tls.obj.do_handshake)
    tls.read_head()
    body = BODY
    if mode == "sni":
        name = seen.pop(id(tls.obj), None)
        body = b"sni: %s\n" % (name.encode() if name else b"none")
    tls.send(RESPONSE_HEAD + body)
    if mode != "cut":
        tls.close_notify()


def serve_raw(sock, mode):
    hello = sock.recv(65536)
    if not hello:
        return
    if mode == "plain":
        sock.sendall(PLAIN_ANSWER)
    elif mode == "garbage":
        sock.sendall(GARBAGE)
    else:
        while sock.recv(65536):
            pass


def handle(conn, mode, ctx, seen):
    conn.settimeout(HOLD_SECONDS)
    try:
        if mode in RAW_MODES:
            serve_raw(conn, mode)
        else:
            serve_tls(conn, mode, ctx, seen)
    except (OSError, EOFError, ssl.SSLError):
        pass  # a refused certificate, a client that went away
    finally:
        conn.close()


def accept_loop(listener, mode, ctx, seen):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn, mode, ctx, seen), daemon=True).start()


def main():
    if sys.argv[1:] == ["--body"]:
        sys.stdout.buffer.write(BODY)
        return
    certdir = sys.argv[1]
    seen = {}
    listeners = []
    for arg in sys.argv[2:]:
        mode, port = arg.split("=")
        if mode not in CERTS and mode not in RAW_MODES:
            sys.exit(f"tls_peer: unknown mode {mode}")
        ctx = context(certdir, CERTS[mode], seen, mode == "old-protocol") if mode in CERTS else None
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", int(port)))
        listener.listen(64)
        listeners.append((listener, mode, ctx))
    # Every port listens before any is served, so one answering means all do.
    threads = [threading.Thread(target=accept_loop, args=(l, m, c, seen), daemon=True) for l, m, c in listeners]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
