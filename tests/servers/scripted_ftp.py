#!/usr/bin/env python3
"""A small FTP server whose listings are files of the test's own making.

scripted_ftp.py PORT [DIR] [--port-reply REPLY]

Anonymous logins only. For LIST or NLST of NAME/ (or /NAME/) it sends DIR/NAME.list or
DIR/NAME.nlst as it is over the data connection (PORT to 127.0.0.1 only, or
PASV); a listing with no such file is refused: NLST with "502 Command not
implemented." (for the NAME refused-with-escapes, a 502 whose text holds
terminal escapes), LIST with "550 No such directory.". CWD NAME is taken
("250") where NAME has such a file (and for refused-with-escapes), else
refused with "550 No such directory."; CWD of a path holding "silent" is never
answered (DIR/cwd.waiting then holds its line). RETR sends the five bytes
"hello", closes the data connection and answers 226, or, for a path holding
"451", "451 Requested action aborted: local error in processing" (a download
refused after its data); for a path holding "no-data-connection" it answers
150 and never opens the data connection (a firewall that drops it).
--port-reply answers every PORT with REPLY instead of taking it (a server
that refuses active mode). Every command line of every session is appended to
DIR/commands.log as received, when DIR is given. One session at a time, one
thread; it runs until it is stopped.
"""
import os
import socket
import sys


def reply(conn, text):
    conn.sendall(text.encode("latin-1") + b"\r\n")


def lines(conn):
    buffer = b""
    while True:
        while b"\n" not in buffer:
            data = conn.recv(4096)
            if not data:
                return
            buffer += data
        line, buffer = buffer.split(b"\n", 1)
        yield line + b"\n"


def session(conn, root, port_reply):
    data_address = None
    passive = None
    reply(conn, "220 scripted FTP ready")
    for raw in lines(conn):
        if root:
            with open(os.path.join(root, "commands.log"), "ab") as log:
                log.write(raw)
        line = raw.decode("latin-1").rstrip("\r\n")
        verb, _, argument = line.partition(" ")
        verb = verb.upper()
        if verb == "USER":
            reply(conn, "331 Any password will do.")
        elif verb == "PASS":
            reply(conn, "230 Logged in.")
        elif verb == "TYPE":
            reply(conn, "200 Type set.")
        elif verb == "CWD" and "silent" in argument:
            # A server that never answers: the waiting file says it has the
            # command.
            if root:
                with open(os.path.join(root, "cwd.waiting"), "w") as waiting:
                    waiting.write(line + "\n")
        elif verb == "CWD":
            name = os.path.basename(argument.strip("/"))
            known = name == "refused-with-escapes" or (root and any(
                os.path.isfile(os.path.join(root, name + ext)) for ext in (".list", ".nlst")))
            reply(conn, "250 Changed." if known else "550 No such directory.")
        elif verb == "PORT" and port_reply:
            reply(conn, port_reply)
        elif verb == "PORT":
            numbers = argument.split(",")
            if len(numbers) != 6 or ".".join(numbers[:4]) != "127.0.0.1":
                reply(conn, "504 Only 127.0.0.1.")
                continue
            data_address = ("127.0.0.1", int(numbers[4]) * 256 + int(numbers[5]))
            reply(conn, "200 PORT taken.")
        elif verb == "PASV":
            passive = socket.socket()
            passive.bind(("127.0.0.1", 0))
            passive.listen(1)
            port = passive.getsockname()[1]
            reply(conn, "227 Entering Passive Mode (127,0,0,1,%d,%d)." % (port // 256, port % 256))
        elif verb in ("LIST", "NLST", "RETR"):
            if verb == "RETR":
                body, last = b"hello", ("451 Requested action aborted: local error in processing"
                                        if "451" in argument else "226 Sent.")
            else:
                name = argument.strip("/")
                path = os.path.join(root or "", os.path.basename(name) + "." + verb.lower())
                if not root or not name or not os.path.isfile(path):
                    refusal = "502 Command not implemented." if verb == "NLST" else "550 No such directory."
                    if verb == "NLST" and name == "refused-with-escapes":
                        refusal = "502 \x1b[2J\x1b]0;owned\x07 not here."
                    reply(conn, refusal)
                    continue
                with open(path, "rb") as f:
                    body, last = f.read(), "226 Sent."
            reply(conn, "150 Here it comes.")
            if "no-data-connection" in argument:
                continue
            if passive:
                data, _ = passive.accept()
                passive.close()
                passive = None
            else:
                data = socket.create_connection(data_address)
            data.sendall(body)
            data.close()
            reply(conn, last)
        elif verb == "QUIT":
            reply(conn, "221 Bye.")
            return
        else:
            reply(conn, "502 Command not implemented.")


def main():
    args = sys.argv[1:]
    port_reply = None
    if "--port-reply" in args:
        at = args.index("--port-reply")
        port_reply = args[at + 1]
        del args[at:at + 2]
    port, root = int(args[0]), (args[1] if len(args) > 1 else None)
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(8)
    while True:
        conn, _ = server.accept()
        try:
            session(conn, root, port_reply)
        except OSError:
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
