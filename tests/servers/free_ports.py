#!/usr/bin/env python3
"""Prints free TCP ports on 127.0.0.1 for the test peers.

free_ports.py COUNT [RUN]: COUNT distinct single ports on one line, then, when
RUN is given, the first port of RUN consecutive free ports (the FTP server's
passive range) on a second line.

Ports come from below the kernel's ephemeral range, so the module's own
outgoing connections cannot take one between this choice and the server's
bind. Every port is held open until all are chosen, so none is given twice.
"""
import random
import socket
import sys

LOW, HIGH = 10000, 32000


def try_bind(port, held):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        s.close()
        return False
    held.append(s)
    return True


def main():
    count = int(sys.argv[1])
    run = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    held = []
    singles = []
    while len(singles) < count:
        port = random.randrange(LOW, HIGH)
        if try_bind(port, held):
            singles.append(port)
    print(" ".join(str(p) for p in singles))
    if run:
        for _ in range(1000):
            base = random.randrange(LOW, HIGH - run)
            mark = len(held)
            if all(try_bind(base + i, held) for i in range(run)):
                print(base)
                break
            for s in held[mark:]:
                s.close()
            del held[mark:]
        else:
            sys.exit("free_ports: no run of %d free ports" % run)
    for s in held:
        s.close()


if __name__ == "__main__":
    main()
