#!/usr/bin/env bash
# The quillo command against what it cannot trust: a server's Location and
# status line, a name another user put in the output folder, and a user
# who types Ctrl-C at any moment; and the passwords it is given, which no
# line it writes may show.
. "$(dirname "$0")/common.sh"

docroot="$T/docroot"
mkdir -p "$docroot" "$T/record"
printf 'first line\nthe last line\n' >"$docroot/two.txt"
HOSTILE="$TOP_DIR/tests/servers/hostile_http.py"
hport=$(peers_free_ports 1)
peers_spawn "$T/hostile.log" python3 "$HOSTILE" "$hport" --docroot "$docroot" --record "$T/record" &&
    peers_wait hostile "$hport" "$T/hostile.log" || exit 1
fport=$(peers_free_ports 1)
peers_spawn "$T/ftp.log" python3 "$TOP_DIR/tests/servers/scripted_ftp.py" "$fport" &&
    peers_wait scripted-ftp "$fport" "$T/ftp.log" || exit 1
h="http://127.0.0.1:$hport"
closed=$(peers_free_ports 1)
# shown TEXT: the command's standard error holds TEXT.
shown() { grep -qaF -- "$1" "$T/stderr"; }

# ------------------------------------------------------------ passwords
status=0
quillo get -s -O "$T" "ftp://user:s3cret@127.0.0.1:$closed/f" "http://127.0.0.1:$closed/g" || status=$?
check "several URLs: both failed (exit $status)" test "$status" = 6
check "several URLs: the failure lines do not show the URL's password" test -z "$(shown s3cret && echo shown)"
for url in "ftp://user:s3cret@127.0.0.1:99999/d/" "ftp://user:s3cret@/d/"; do
    quillo put "$url" "$docroot/two.txt"
    check "put $url: the usage error does not show the password" test -z "$(shown s3cret && echo shown)"
done

# ------------------------------------------------------------ -H
# As many -H lines as the help allows either go out or are a usage error
# before anything is sent; never a failure named after the server.
for method in get post; do
    lines=()
    for i in $(seq 1 15); do lines+=(-H "X-Line-$i: $i"); done
    data=()
    [ "$method" = post ] && data=(--data a=b)
    status=0
    quillo "$method" -s "${lines[@]}" "${data[@]}" "$h/echo-head" -o "$T/got" || status=$?
    check "$method with 15 -H lines: sent or a usage error (exit $status)" test "$status" = 0 -o "$status" = 2
done
# The most that the module sends behind its own: each line as it was given.
for limit in get:12 post:10; do
    method=${limit%:*} most=${limit#*:}
    lines=() want=""
    for i in $(seq 1 "$most"); do
        lines+=(-H "X-Line-$i: $i")
        want+="X-Line-$i: $i "
    done
    data=()
    [ "$method" = post ] && data=(--data a=b)
    rm -f "$T/got"
    quillo "$method" -s "${lines[@]}" "${data[@]}" "$h/echo-head" -o "$T/got"
    got=$(tr -d '\r' <"$T/got" 2>/dev/null | grep '^X-Line-' | tr '\n' ' ')
    check "$method with $most -H lines: every one sent" test "$got" = "$want"
done

# ------------------------------------------------------------ Location
# A relative Location is a path on the same server whatever its query holds.
fetches "-L: a relative Location with a URL in its query" "$docroot/two.txt" \
    -L "$(raw 'HTTP/1.0 302 Found\r\nLocation: /files/two.txt?from=http://elsewhere/\r\n\r\n')"
fetches "-L: a Location of //HOST:PORT/PATH keeps the scheme" "$docroot/two.txt" \
    -L "$(raw "HTTP/1.0 302 Found\r\nLocation: //127.0.0.1:$hport/files/two.txt\r\n\r\n")"
# A Location's blanks and bytes above 127 reach the server percent-encoded,
# and its fragment stays behind (/echo-head shows the request as it came).
rm -f "$T/got"
quillo get -s -L "$(raw 'HTTP/1.0 302 Found\r\nLocation: /echo-head?q=a b\xc3\xa9#frag\r\n\r\n')" -o "$T/got"
check "-L: a Location's blank and bytes above 127 encoded, its fragment left out" \
    test "$(head -n 1 "$T/got" 2>/dev/null | tr -d '\r')" = "GET /echo-head?q=a%20b%C3%A9 HTTP/1.0"
# --max-redirs 0: the redirect is the answer, and no second request goes.
: >"$T/record/heads.log"
expect_failure "-L --max-redirs 0: not followed" 8 "more than 0 redirects" get -s -L --max-redirs 0 "$h/redirect-loop" -o "$T/got"
check "-L --max-redirs 0: one request ($(wc -l <"$T/record/heads.log"))" test "$(wc -l <"$T/record/heads.log")" = 1
# What a server sends is shown without its control bytes: an escape
# sequence must not reach the user's terminal in a failure line.
while IFS='|' read -r name head; do
    quillo get -s -L "$(raw "$head")" -o "$T/got"
    check "failure line from a hostile $name: no control bytes" plain
done <<'CASES'
Location to ftp|HTTP/1.0 302 Found\r\nLocation: ftp://a/\x1b]0;owned\x07\x1b[2J\r\n\r\n
Location to http with escapes in its host|HTTP/1.0 302 Found\r\nLocation: http://a\x1b[2Jb/\r\n\r\n
Location to https with escapes in its host|HTTP/1.0 302 Found\r\nLocation: https://a\x1b]0;owned\x07/\r\n\r\n
status line|HTTP/1.0 404 \x1b[2J\x1b[31mred\r\n\r\n
CASES
quillo get -s -v "$(raw 'HTTP/1.0 404 \x1b[2J\r\nX-Evil: \x1b]0;owned\x07\r\n\r\n')" -o "$T/got"
check "-v: the received lines without control bytes" plain
check "-v: ... but shown escaped" shown '< X-Evil: \x1B]0;owned\x07'

# Names of a put URL are decoded before they go out: the escapes an FTP
# server refuses are not the terminal's either.
quillo put "ftp://127.0.0.1:$fport/%1B%5B2J%1B%5D0;owned%07/" "$docroot/two.txt"
check "put: a folder of escape bytes that CWD refused: no control bytes" plain
check "put: ... but shown escaped" shown 'refused CWD \x1B[2J\x1B]0;owned\x07: 550 No such directory.'

# A server's refusal of NLST, shown with -v before LIST is tried.
quillo ls -v "ftp://127.0.0.1:$fport/refused-with-escapes/"
check "ls -v: a refusal of NLST holding escapes: no control bytes" plain
check "ls -v: ... but shown escaped" shown '* 502 \x1B[2J\x1B]0;owned\x07 not here.: listing with LIST instead'

# An FTP server that refuses a download after its data: its reply is the
# cause, not the data connection's end, which every download has.
expect_failure "ftp: 451 after the data" 11 \
    "127.0.0.1:$fport: the server refused: 451 Requested action aborted" get -s "ftp://127.0.0.1:$fport/f451" -o "$T/got"
printf hello >"$T/hello"
fetches "ftp: the scripted server's usual download" "$T/hello" "ftp://127.0.0.1:$fport/f"

# ------------------------------------------------------------ output files
if [ "$posix" = 1 ]; then
    # A name in -O's folder that another user made a link to a device (or a
    # pipe) is taken like any other: the body goes under the next free name,
    # never through the link.
    out="$T/shared"
    mkdir -p "$out"
    ln -s /dev/null "$out/two.txt"
    quillo get -s -O "$out" "$h/files/two.txt"
    check "-O: the body under two.txt.1, not through another's link" same_bytes "$docroot/two.txt" "$out/two.txt.1"
    check "-O: the link stays" test -L "$out/two.txt"
    # A file that -o replaces keeps who may read it.
    printf 'old\n' >"$T/private"
    chmod 600 "$T/private"
    quillo get -s "$h/files/two.txt" -o "$T/private"
    check "-o over a private file: the body" same_bytes "$docroot/two.txt" "$T/private"
    check "-o over a private file: still private (mode $(stat -c %a "$T/private"))" test "$(stat -c %a "$T/private")" = 600
fi
# A name that Windows takes for a device (NUL.txt) is no device in -O's
# folder: on Windows it is kept as _NUL.txt.
printf 'not a device\n' >"$docroot/NUL.txt"
out="$T/devices"
mkdir -p "$out"
quillo get -s -O "$out" "$h/files/NUL.txt"
kept=NUL.txt
[ "$posix" = 0 ] && kept=_NUL.txt
check "-O NUL.txt: kept as $kept" same_bytes "$docroot/NUL.txt" "$out/$kept"
if [ "$posix" = 0 ]; then
    status=0
    quillo get -s "$h/files/two.txt" -o NUL || status=$?
    check "-o NUL: the device takes the body (exit $status)" test "$status" = 0
fi
expect_failure "-o in a folder that is not there: the system's reason" 3 \
    "cannot write $T/no-such-folder/f: No such file or directory" get -s "$h/files/two.txt" -o "$T/no-such-folder/f"
# A name the file system takes is written, however little room it leaves
# for a longer name of our own beside it.
long="$T/$(printf 'n%.0s' $(seq 240))"
rm -f "$T/got"
quillo get -s "$h/files/two.txt" -o "$long"
check "-o a name of 240 characters" same_bytes "$docroot/two.txt" "$long"

# ------------------------------------------------------------ Ctrl-C
if [ "$posix" = 1 ]; then
    # At the password prompt: the terminal gets its echo back.
    cat >"$T/prompt.py" <<'EOF'
import os, pty, select, sys, termios, time
pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
seen, deadline = b"", time.monotonic() + 30
while b"Password for" not in seen and time.monotonic() < deadline:
    if select.select([fd], [], [], 0.1)[0]:
        try:
            seen += os.read(fd, 4096)
        except OSError:
            break
os.write(fd, b"\x03")
_, status = os.waitpid(pid, 0)
echo = termios.tcgetattr(fd)[3] & termios.ECHO
print("prompted" if b"Password for" in seen else "no prompt", "echo" if echo else "no echo")
EOF
    said=$(timeout 60 python3 "$T/prompt.py" "$QUILLO_PROGRAM" put "ftp://user@127.0.0.1:$closed/d/" "$docroot/two.txt")
    check "Ctrl-C at the password prompt: the echo is back ($said)" test "$said" = "prompted echo"

    # While -L follows redirects: no hop starts after Ctrl-C. A hop that
    # ended just before the interrupt is not followed either; the trials
    # put the interrupt at different moments of the hops.
    for trial in 1 2 3 4 5 6 7 8; do
        : >"$T/record/heads.log"
        "$QUILLO_PROGRAM" get -s -L --max-redirs 1000 "$h/redirect-loop" -o "$T/loop" 2>"$T/stderr" &
        pid=$!
        # Inside the loop of hops, a few more hops in each trial: the
        # signal comes once the server has seen that many requests, never
        # after a guessed time, by which all the hops may be over.
        for ((polls = 0; polls < 1000; polls++)); do
            [ "$(wc -l <"$T/record/heads.log")" -ge $((trial * 3)) ] && break
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.01
        done
        kill -INT "$pid" 2>/dev/null || { wait "$pid"; continue; }
        before=$(wc -l <"$T/record/heads.log")
        status=0
        wait "$pid" || status=$?
        after=$(wc -l <"$T/record/heads.log")
        check "-L, Ctrl-C in trial $trial: exit 130 (got $status)" test "$status" = 130
        check "-L, Ctrl-C in trial $trial: no redirect followed after it ($before requests, then $after)" \
            test "$after" -le $((before + 1))
        check "-L, Ctrl-C in trial $trial: no file" test -z "$(ls "$T" | grep -F loop)"
    done

    # A second Ctrl-C ends the command at once, and still leaves no file of
    # ours behind.
    out="$T/twice"
    mkdir -p "$out"
    "$QUILLO_PROGRAM" get -s -O "$out" "$h/slow-body" "$h/slow-body" "$h/slow-body" 2>"$T/stderr" &
    pid=$!
    for _ in $(seq 100); do
        [ "$(ls "$out" | grep -c '\.part$')" = 3 ] && break
        sleep 0.1
    done
    check "two Ctrl-C: three files of ours while the bodies come" test "$(ls "$out" | grep -c '\.part$')" = 3
    # Apart enough to be two signals, near enough that the first has not yet
    # ended the command.
    kill -INT "$pid"
    sleep 0.01
    kill -INT "$pid" 2>/dev/null
    wait "$pid"
    check "two Ctrl-C: nothing is left ($(ls "$out" | tr '\n' ' '))" test -z "$(ls "$out")"

    # SIGINT, SIGTERM and SIGHUP: the transfer stopped, its file gone, and
    # the command ended by the signal itself (not an exit code), so that a
    # shell loop of commands stops at the first.
    cat >"$T/ended_by.py" <<'EOF'
import os, signal, subprocess, sys, time
folder, which, command = sys.argv[1], getattr(signal, sys.argv[2]), sys.argv[3:]
child = subprocess.Popen(command, stderr=subprocess.DEVNULL)
deadline = time.monotonic() + 30
while not any(n.endswith(".part") for n in os.listdir(folder)) and time.monotonic() < deadline:
    time.sleep(0.01)
child.send_signal(which)
try:
    code = child.wait(timeout=30)
except subprocess.TimeoutExpired:
    child.kill()
    code = "still running"
print("killed by %s" % signal.Signals(-code).name if isinstance(code, int) and code < 0 else "exit %s" % code)
EOF
    for sig in SIGINT SIGTERM SIGHUP; do
        out="$T/by-$sig"
        mkdir -p "$out"
        said=$(timeout 90 python3 "$T/ended_by.py" "$out" "$sig" "$QUILLO_PROGRAM" get -s -O "$out" "$h/slow-body")
        check "$sig: the command ends by it ($said)" test "$said" = "killed by $sig"
        check "$sig: nothing is left ($(ls "$out" | tr '\n' ' '))" test -z "$(ls "$out")"
    done

    # Past a file-size limit the write fails as any other does: a failure
    # line, no file left, no death by SIGXFSZ.
    head -c 200000 /dev/zero >"$docroot/large.bin"
    out="$T/limited"
    mkdir -p "$out"
    status=0
    (ulimit -f 16 && exec "$QUILLO_PROGRAM" get -s -O "$out" "$h/files/large.bin") 2>"$T/stderr" || status=$?
    check "ulimit -f: exit 3 (a file of ours), not killed by SIGXFSZ (got $status)" test "$status" = 3
    check "ulimit -f: said it cannot write" shown "cannot write"
    check "ulimit -f: nothing is left ($(ls "$out" | tr '\n' ' '))" test -z "$(ls "$out")"
fi

finish
