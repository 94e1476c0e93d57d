#!/usr/bin/env python3
"""Writes the seeds of the three response fuzzers into tests/fuzz/corpus-http.

Each seed is laid out as the fuzzers read their input (tests/fuzz/
response_model.h): a flags byte, the call the callback stops at, a byte
with the number of size bytes and the filler's length, the size bytes, then
the response. Run it again after changing a seed here.
"""
import os

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus-http")

FAIL, STOP, ONE_BYTE_HEAD, FILL_BODY, END_UNCONFIRMED = 1, 2, 4, 8, 16
FILLER_UNIT = 1100


def size_byte(n):
    """The size byte of a block of n bytes (n up to 191, or a multiple of 512)."""
    if n <= 191:
        return n
    assert n % 512 == 0 and n // 512 <= 64
    return 191 + n // 512


def seed(name, response, flags=0, stop=0, blocks=(0,), filler=0):
    assert 1 <= len(blocks) <= 8 and filler < 32
    data = bytes([flags, stop, (filler << 3) | (len(blocks) - 1)] + list(blocks)) + response
    with open(os.path.join(HERE, name), "wb") as out:
        out.write(data)


STATUS = b"HTTP/1.0 200 OK\r\n"
CHUNKED = STATUS + b"Transfer-Encoding: chunked\r\n\r\n"

os.makedirs(HERE, exist_ok=True)
seed("length-200", STATUS + b"Content-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello")
seed("chunked-extensions-trailer",
     b"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
     b"5;name=value\r\nhello\r\n6 ; x\r\n world\r\n0\r\nExpires: never\r\n\r\n", blocks=(7, 3, 11))
seed("chunked-cut-before-empty-line", CHUNKED + b"3\nabc\n0\n")
seed("two-lengths", STATUS + b"Content-Length: 5\r\ncontent-length: 6\r\n\r\nhello!")
seed("not-found", b"HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found")
seed("bare-lf-head", b"HTTP/1.0 200 OK\nServer: x\nContent-Length: 3\n\nabc")
seed("head-over-blocks", STATUS + b"X-A: 1\r\nX-B:\t2\r\n\r\nthe body runs to the close", blocks=(1, 2, 5, 17))
seed("head-byte-by-byte", STATUS + b"Content-Length: 4\r\n\r\nbody and more", flags=ONE_BYTE_HEAD)
seed("receive-fails", STATUS + b"Content-Length: 100\r\n\r\ncut short", flags=FAIL, blocks=(9,))
seed("callback-stops", STATUS + b"\r\nfirst block, then a stop", flags=STOP, stop=2, blocks=(0, 3))
seed("carriage-returns-end", b"HTTP/1.0 200\r\r0123")
seed("close-delimited-cut", STATUS + b"\r\nthe body runs to a close that TLS did not confirm", flags=END_UNCONFIRMED)
seed("connect-established", b"HTTP/1.1 200 Connection established\r\n\r\n")
seed("connect-refused", b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n")
# Interim heads before the final one, and one with nothing after it.
seed("interim-heads", b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
     b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", blocks=(5, 40, 0))
seed("interim-head-alone", b"HTTP/1.1 102 Processing\r\nContent-Length: 3\r\n\r\nabc")
# Codings this client does not take out; a 204 with no body; a NUL.
seed("coding-not-decoded", STATUS + b"Transfer-Encoding: chunked, gzip\r\nContent-Length: 3\r\n\r\nabc")
seed("no-content", b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello")
seed("nul-in-head", STATUS + b"X-A: b\x00c\r\n\r\nbody")

# No head end within 32768 bytes.
seed("head-too-large", STATUS + b"Server: x\r\n", filler=30)
# A head that fits the client's buffer, not the proxy path's.
seed("large-head", STATUS + b"Content-Length: 3\r\n\r\nabc", blocks=(0, 192), filler=29)
# A body longer than the buffer, received in blocks of 4096.
seed("large-body", STATUS + b"Content-Length: 34110\r\n\r\nbody:", flags=FILL_BODY, blocks=(size_byte(4096),),
     filler=31)

# Framing lines at their longest: a chunk-size line of 4095 characters and
# CR LF, a trailer line of 4096 bytes with its LF.
seed("chunk-size-line-longest", CHUNKED + b"1;" + b"x" * 4093 + b"\r\na\r\n0\r\n\r\n")
seed("trailer-line-longest", CHUNKED + b"1\r\na\r\n0\r\nT: " + b"v" * 4091 + b"\r\n\r\n", blocks=(0, 100))
# The largest chunk size there is, its data cut short.
seed("chunk-size-largest", CHUNKED + b"7fffffffffffffff\r\nabc")

# Heads that end on the last byte of the buffer, that byte arriving alone.
head = STATUS + b"X-B: " + b"b" * 832 + b"\r\n\r\n"
assert len(head) + len(b"X-Fill: \r\n") + 29 * FILLER_UNIT == 32768
blocks = (size_byte(31744),) + (191,) * 5 + (68, 1)
assert 31744 + 5 * 191 + 68 == 32767
seed("head-fills-buffer", head + b"body", blocks=blocks, filler=29)
head = STATUS + b"X-B: " + b"b" * 760 + b"\r\n\r\n"
assert len(head) + len(b"X-Fill: \r\n") + 3 * FILLER_UNIT == 4096
blocks = (size_byte(3584), 191, 191, 129, 1)
assert 3584 + 191 + 191 + 129 == 4095
seed("head-fills-proxy-buffer", head + b"body", blocks=blocks, filler=3)
