#!/usr/bin/env python3
"""An FTP server that ends its downloads as the path says, for the command's
failure lines.

scripted_ftp.py PORT

Every login is taken; TYPE, PORT and PASV are answered as usual. RETR of a
path holding "451" sends the five bytes "hello" on the data connection,
closes it and then answers "451 Requested action aborted: local error in
processing" instead of 226; any other path sends "hello" and 226.
"""
import socket
import sys
import threading


def serve(conn):
    lines = conn.makefile("rb")

    def say(text):
        conn.sendall(text.encode() + b"\r\n")

    say("220 scripted")
    data = None
    for raw in lines:
        command = raw.decode("latin-1").strip()
        verb = command.split(" ")[0].upper()
        if verb == "USER":
            say("331 password")
        elif verb == "PASS":
            say("230 in")
        elif verb == "TYPE":
            say("200 type")
        elif verb == "PORT":
            n = [int(x) for x in command.split(" ", 1)[1].split(",")]
            data = ("%d.%d.%d.%d" % tuple(n[:4]), n[4] * 256 + n[5])
            say("200 port")
        elif verb == "PASV":
            data = socket.socket()
            data.bind(("127.0.0.1", 0))
            data.listen(1)
            port = data.getsockname()[1]
            say("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port // 256, port % 256))
        elif verb == "RETR" and data is not None:
            say("150 here (5 bytes)")
            channel = socket.create_connection(data) if isinstance(data, tuple) else data.accept()[0]
            channel.sendall(b"hello")
            channel.close()
            data = None
            say("451 Requested action aborted: local error in processing" if "451" in command else "226 done")
        elif verb == "QUIT":
            say("221 bye")
            break
        else:
            say("502 not here")
    conn.close()


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen(16)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
