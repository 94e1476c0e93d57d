#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal and tells what the terminal shows.

on_terminal.py RAW SCREEN [--columns N] [--interrupt-after S | --interrupt-when FILE]
               [--answer PROMPT TEXT] -- COMMAND...

Standard input, output and error of COMMAND are the terminal. Everything it
writes goes to RAW as it came; SCREEN gets the lines the terminal shows at
the end, as a terminal draws them: a carriage return goes back to the
line's start, an erase-line sequence wipes the rest of the line, a
cursor-forward one moves on (wine's console draws blanks so), other escape
sequences draw nothing. --columns makes the terminal N columns wide (else
it tells no width). --interrupt-after sends the terminal's interrupt
(Ctrl-C, the INTR character) after S seconds; --interrupt-when sends it once,
as soon as FILE exists and is not empty; --answer types TEXT and Enter once
the command has written PROMPT. The exit status is the command's,
128 + N when signal N ended it.
"""
import fcntl
import os
import pty
import re
import select
import signal
import struct
import sys
import termios
import time


def screen(data):
    lines, line, col = [], [], 0
    text = data.decode("latin-1")
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\x1b":
            m = re.match(r"\x1b(\[[0-9;?]*[ -/]*[@-~]|\][^\x07\x1b]*(\x07|\x1b\\)|[()][0-9A-Za-z]|[=>78])", text[i:])
            seq = m.group(0) if m else c
            if seq.startswith("\x1b[") and seq.endswith("K"):
                del line[col:]
            elif seq.startswith("\x1b[") and seq.endswith("C"):
                col += int(seq[2:-1] or 1)
            i += len(seq)
            continue
        if c == "\r":
            col = 0
        elif c == "\n":
            lines.append("".join(line))
            line, col = [], 0
        elif c == "\b":
            col = max(0, col - 1)
        elif c >= " ":
            if col < len(line):
                line[col] = c
            else:
                line.extend(" " * (col - len(line)))
                line.append(c)
            col += 1
        i += 1
    lines.append("".join(line))
    return [l.rstrip() for l in lines]


def main():
    args = sys.argv[1:]
    raw_path, screen_path = args[0], args[1]
    args = args[2:]
    interrupt_after = interrupt_when = columns = None
    prompt = answer = None
    while args[0] != "--":
        if args[0] == "--answer":
            prompt, answer = args[1].encode(), args[2].encode()
            args = args[3:]
            continue
        if args[0] == "--interrupt-after":
            interrupt_after = float(args[1])
        elif args[0] == "--interrupt-when":
            interrupt_when = args[1]
        elif args[0] == "--columns":
            columns = int(args[1])
        else:
            sys.exit("on_terminal.py: unknown option " + args[0])
        args = args[2:]
    command = args[1:]
    pid, fd = pty.fork()
    if pid == 0:
        if columns:
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        os.execvp(command[0], command)
    data = b""
    started = time.monotonic()
    interrupted = False
    while True:
        due = (interrupt_after is not None and time.monotonic() - started >= interrupt_after) or (
            interrupt_when is not None and os.path.exists(interrupt_when) and os.path.getsize(interrupt_when) > 0)
        if due and not interrupted:
            os.write(fd, b"\x03")
            interrupted = True
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
            if prompt is not None and prompt in data:
                os.write(fd, answer + b"\r")
                prompt = None
    _, status = os.waitpid(pid, 0)
    with open(raw_path, "wb") as f:
        f.write(data)
    with open(screen_path, "w") as f:
        f.write("\n".join(screen(data)).strip("\n") + "\n")
    if os.WIFSIGNALED(status):
        sys.exit(128 + os.WTERMSIG(status))
    sys.exit(os.WEXITSTATUS(status))


if __name__ == "__main__":
    main()
