#!/usr/bin/env python3
"""An HTTP peer that misbehaves on purpose, for the client's integration tests.

hostile_http.py PORT [--backlog N] [--docroot DIR] [--record DIR]
hostile_http.py --body N        prints the body /raw and /chunked send for N

Each connection gets a thread. The request head is read to its empty line;
what the peer does next is chosen by the path. A request line in the
absolute form (GET http://host:port/path HTTP/1.0) is answered the same
way, so the peer also stands in for a proxy that shows what it was sent.

  /echo-head            200 with the request head, exactly as received, as the
                        body (after reading a POST's body)
  /files/NAME           DIR/NAME with its Content-Length (--docroot)
  /raw/HEX              the bytes HEX names, sent as they are (a head of the
                        test's own making), then ?body=N bytes of body (see
                        --body), ?extra=M bytes of "X" after it, then the
                        connection held ?hold=S seconds before it closes
  /chunked              a chunked 200 of ?size=N body bytes (default 200000) in
                        pieces of awkward sizes, with chunk extensions, upper
                        and lower case hex and a trailer; ?length=L adds a
                        Content-Length line that the chunks override; ?hold=S
  /bad-chunk/KIND       a chunked 200 whose framing breaks as KIND says
                        (nonhex, sign, no-line-end, too-big, blank-size,
                        cut-in-chunk, no-last-chunk), then closes
  /silent               says nothing and waits for the client to close
  /slow-head            a status line, then one byte of a header line a second
  /slow-body            a head with Content-Length 100000, then one body byte a second
  /huge-status          a status line of 1 MiB, then a small head and body
  /huge-header          a header line of 1 MiB, then a small body
  /endless-status       a status line that never ends, sent as fast as taken
  /endless-head         header lines without end, sent as fast as taken
  /garbage              4 KiB of binary bytes without a line end, then closes
  /reset                Content-Length 1048576, 65536 body bytes, then a reset (SO_LINGER 0)
  /noread               reads the head and never the body after it; holds 60 s
  /redirect-loop        a 302 whose Location is /redirect-loop again
  /flaky/KEY            the first ?fail=N requests of KEY (default 2) get a
                        ?code=C answer (default 503), or with ?code=silent no
                        answer at all until the client goes, or with ?code=cut
                        the first half of a 200's body and then nothing until
                        the client goes; later ones a 200
                        with ?body=B bytes (see --body)

--record DIR adds a line "SEQ METHOD PATH segments=N" to DIR/heads.log for
each request head: N is how many TCP segments
with data had come in on the connection when its head was whole (Linux's
TCP_INFO), 1 for a head written at once. For a POST the body's segments
may be counted too.
"""
import os
import random
import socket
import struct
import sys
import threading
import time
import urllib.parse

MIB = 1 << 20
HEAD_LIMIT = 65536


def body_bytes(n):
    """The body /raw and /chunked send: n bytes, the same for the same n."""
    return random.Random(n).randbytes(n)


class Peer:
    def __init__(self, backlog, docroot, record):
        self.backlog = backlog
        self.docroot = docroot
        self.record = record
        self.lock = threading.Lock()
        self.seq = 0
        self.tries = {}

    def tried(self, key):
        """How many requests for key came before this one."""
        with self.lock:
            count = self.tries.get(key, 0)
            self.tries[key] = count + 1
            return count

    def note(self, method, path, segments):
        if not self.record:
            return
        with self.lock:
            self.seq += 1
            seq = self.seq
            with open(os.path.join(self.record, "heads.log"), "a") as f:
                f.write("%d %s %s segments=%d\n" % (seq, method, path, segments))


def send(conn, data):
    """False once the client has gone."""
    try:
        conn.sendall(data)
        return True
    except OSError:
        return False


def hold(conn, seconds):
    """Keeps the connection open until the client closes it or time is up."""
    conn.settimeout(seconds)
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            if not conn.recv(65536):
                return
    except OSError:
        return


def data_segments_in(conn):
    """tcpi_data_segs_in of struct tcp_info: segments with data received."""
    info = conn.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
    return struct.unpack_from("I", info, 152)[0] if len(info) >= 156 else -1


def read_head(conn):
    """(head bytes, the bytes after it); None if no head came."""
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > HEAD_LIMIT:
            return None
        try:
            piece = conn.recv(65536)
        except OSError:
            return None
        if not piece:
            return None
        data += piece
    end = data.index(b"\r\n\r\n") + 4
    return data[:end], data[end:]


def read_body(conn, head, rest):
    """Reads the request body its Content-Length announces."""
    left = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            left = int(value.strip())
    left -= len(rest)
    while left > 0:
        try:
            piece = conn.recv(min(left, 65536))
        except OSError:
            return
        if not piece:
            return
        left -= len(piece)


def target_path(head):
    """The path and query of the request line, the absolute form's too."""
    line = head.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    target = parts[1] if len(parts) > 1 else "/"
    if target.startswith("http://"):
        rest = target[len("http://"):]
        target = rest[rest.find("/"):] if "/" in rest else "/"
    return urllib.parse.urlsplit(target)


def ok_head(length=None, extra=b""):
    head = b"HTTP/1.0 200 OK\r\nServer: hostile\r\n"
    if length is not None:
        head += b"Content-Length: %d\r\n" % length
    return head + extra + b"\r\n"


def chunked(body, pieces=(1, 15, 4096, 40000, 3, 65536, 17)):
    out = []
    at = 0
    i = 0
    while at < len(body):
        n = min(pieces[i % len(pieces)], len(body) - at)
        size = b"%X" % n if i % 2 else b"%x" % n
        ext = b";name=value" if i % 3 == 1 else b""
        out.append(size + ext + b"\r\n" + body[at:at + n] + b"\r\n")
        at += n
        i += 1
    out.append(b"0\r\nX-Trailer: end\r\n\r\n")
    return b"".join(out)


BAD_CHUNKS = {
    "nonhex": b"5\r\nhello\r\nzz\r\nhello\r\n0\r\n\r\n",
    "sign": b"-5\r\nhello\r\n0\r\n\r\n",
    "no-line-end": b"5\r\nhelloXX5\r\nhello\r\n0\r\n\r\n",
    "too-big": b"1FFFFFFFFFFFFFFFF\r\nhello\r\n0\r\n\r\n",
    "blank-size": b"5\r\nhello\r\n\r\nhello\r\n0\r\n\r\n",
    "cut-in-chunk": b"100\r\nonly a part of it",
    "no-last-chunk": b"5\r\nhello\r\n",
}


def stream(conn, first, block):
    """Sends first, then block after block until the client goes (at most 60 s)."""
    if not send(conn, first):
        return
    end = time.monotonic() + 60
    while time.monotonic() < end and send(conn, block):
        pass


def trickle(conn, first, byte, seconds=300):
    if not send(conn, first):
        return
    for _ in range(seconds):
        time.sleep(1)
        if not send(conn, byte):
            return


def serve(peer, conn):
    got = read_head(conn)
    if got is None:
        return
    head, rest = got
    segments = data_segments_in(conn)
    method = head.split(b" ", 1)[0].decode("latin-1")
    url = target_path(head)
    path = url.path
    query = dict(urllib.parse.parse_qsl(url.query))
    peer.note(method, path, segments)

    def number(name, default=0):
        return int(query.get(name, default))

    if path == "/echo-head":
        # A POST's body is read first: closing with it unread would reset
        # the connection under the answer.
        read_body(conn, head, rest)
        send(conn, ok_head(len(head)) + head)
    elif path.startswith("/files/") and peer.docroot:
        name = os.path.basename(path)
        try:
            with open(os.path.join(peer.docroot, name), "rb") as f:
                data = f.read()
        except OSError:
            send(conn, b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            return
        send(conn, ok_head(len(data)) + data)
    elif path.startswith("/raw/"):
        raw = bytes.fromhex(path[len("/raw/"):])
        if send(conn, raw + body_bytes(number("body")) + b"X" * number("extra")):
            hold(conn, number("hold"))
    elif path == "/chunked":
        extra = b"Transfer-Encoding: chunked\r\n"
        if "length" in query:
            extra = b"Content-Length: %d\r\n" % number("length") + extra
        if send(conn, ok_head(None, extra) + chunked(body_bytes(number("size", 200000)))):
            hold(conn, number("hold"))
    elif path.startswith("/bad-chunk/"):
        kind = path[len("/bad-chunk/"):]
        send(conn, ok_head(None, b"Transfer-Encoding: chunked\r\n") + BAD_CHUNKS[kind])
    elif path == "/silent":
        hold(conn, 120)
    elif path == "/slow-head":
        trickle(conn, b"HTTP/1.0 200 OK\r\nX-Slow: ", b"a")
    elif path == "/slow-body":
        trickle(conn, ok_head(100000), b"b")
    elif path == "/huge-status":
        send(conn, b"HTTP/1.0 200 " + b"A" * MIB + b"\r\nContent-Length: 2\r\n\r\nok")
    elif path == "/huge-header":
        send(conn, b"HTTP/1.0 200 OK\r\nX-Huge: " + b"a" * MIB + b"\r\nContent-Length: 2\r\n\r\nok")
    elif path == "/endless-status":
        stream(conn, b"HTTP/1.0 200 ", b"A" * 65536)
    elif path == "/endless-head":
        block = b"".join(b"X-Header-%05d: more of the same\r\n" % i for i in range(2000))
        stream(conn, b"HTTP/1.0 200 OK\r\n", block)
    elif path == "/garbage":
        junk = bytes(b for b in random.Random(7).randbytes(8192) if b not in (10, 13))[:4096]
        send(conn, junk)
    elif path == "/reset":
        if send(conn, ok_head(MIB) + body_bytes(65536)):
            time.sleep(0.2)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    elif path == "/noread":
        time.sleep(60)
    elif path.startswith("/flaky/"):
        if peer.tried(path) < number("fail", 2):
            code = query.get("code", "503")
            if code == "silent":
                hold(conn, 120)
            elif code == "cut":
                data = body_bytes(number("body"))
                send(conn, ok_head(len(data)) + data[: len(data) // 2])
                hold(conn, 120)
            else:
                send(conn, b"HTTP/1.0 %s Not Now\r\nContent-Length: 0\r\n\r\n" % code.encode())
        else:
            data = body_bytes(number("body"))
            send(conn, ok_head(len(data)) + data)
    elif path == "/redirect-loop":
        send(conn, b"HTTP/1.0 302 Found\r\nLocation: /redirect-loop\r\nContent-Length: 0\r\n\r\n")
    else:
        send(conn, b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")


def handle(peer, conn):
    try:
        serve(peer, conn)
    finally:
        conn.close()


def main():
    args = sys.argv[1:]
    if args[:1] == ["--body"]:
        sys.stdout.buffer.write(body_bytes(int(args[1])))
        return
    port = int(args.pop(0))
    options = {"--backlog": "128", "--docroot": None, "--record": None}
    while args:
        name = args.pop(0)
        options[name] = args.pop(0)
    peer = Peer(int(options["--backlog"]), options["--docroot"], options["--record"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # A small receive buffer, so that a body nobody reads fills it soon.
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    listener.bind(("127.0.0.1", port))
    listener.listen(peer.backlog)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(peer, conn), daemon=True).start()


if __name__ == "__main__":
    main()
