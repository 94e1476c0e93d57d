#!/usr/bin/env bash
# The quillo command as curl and wget users reach for it: the progress line
# on a pseudo-terminal, output that replaces a file only on success (a 404,
# a refused port, Ctrl-C), -O that never overwrites, the help and usage
# lines, every kind of failure named with its host and port, -i and -v with
# the lines the peer sent and received, -L, and put's password file and -T.
. "$(dirname "$0")/common.sh"

www="$QUILLO_PEERS_DIR/www"
mkdir -p "$www/pub"
printf 'first line\nthe last line\n' >"$www/pub/two.txt"
make_file "$www/pub/big.bin" $((200 * 1024 * 1024))
printf 'uploaded\n' >"$T/up.txt"
HOSTILE="$TOP_DIR/tests/servers/hostile_http.py"
hport=$(peers_free_ports 1)
peers_spawn "$T/hostile.log" python3 "$HOSTILE" "$hport" && peers_wait hostile "$hport" "$T/hostile.log" &&
    peers_start_echo && peers_start_nginx "$www" && peers_start_vsftpd "$www" || exit 1
http="http://127.0.0.1:$QUILLO_HTTP_PORT"
ftp="ftp://127.0.0.1:$QUILLO_FTP_PORT"
h="http://127.0.0.1:$hport"
closed=$(peers_free_ports 1)

# on_terminal [--interrupt-after S] -- COMMAND...: COMMAND on a
# pseudo-terminal; what it wrote in $T/raw, the final screen in $T/screen,
# its status in $status.
on_terminal() {
    status=0
    timeout 120 python3 "$INTEGRATION_DIR/on_terminal.py" "$T/raw" "$T/screen" "$@" || status=$?
    cat "$T/raw" >>"$T/all-stderr"
}
# drawn: what went to the terminal shows a progress line (escapes aside:
# wine's console draws blanks as escapes).
drawn() { sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$T/raw" | grep -q 'B/s'; }
# unchanged NAME FILE: FILE still holds "old", and nothing of ours is left
# beside it.
unchanged() {
    check "$1: the file is unchanged" test "$(cat "$2")" = old
    check "$1: no file of ours is left" test -z "$(ls "$(dirname "$2")" | grep -F .part)"
}

# ------------------------------------------------------------ the terminal
# The body goes to the terminal: no progress line, and the body's last line
# is the last thing on the screen.
on_terminal -- "${QUILLO_RUN[@]}" get "$http/pub/two.txt"
check "terminal: exit 0" test "$status" = 0
check "terminal: the body's last line shows last" test "$(tail -n 1 "$T/screen")" = "the last line"
check "terminal: no progress line was drawn" test -z "$(drawn && echo drawn)"
# The body goes to a file: the progress line is drawn, and wiped at the end.
on_terminal -- "${QUILLO_RUN[@]}" get "$http/pub/big.bin" -o "$T/big.bin"
check "progress: exit 0 and the file whole" test "$status" = 0 -a "$(sha "$T/big.bin")" = "$(sha "$www/pub/big.bin")"
check "progress: drawn while it ran" drawn
check "progress: gone from the screen at the end" test -z "$(tr -d ' \n' <"$T/screen")"
# A failure's line stands alone on the screen, never after a progress line.
on_terminal -- "${QUILLO_RUN[@]}" get --timeout 2 "$h/slow-head" -o "$T/slow"
check "progress then failure: the line alone" said "quillo: 127.0.0.1:$hport: no reply within the time-out (0x8004103A)" "$T/screen"
# -s: nothing but the body.
on_terminal -- "${QUILLO_RUN[@]}" get -s "$http/pub/big.bin" -o "$T/big.bin"
check "-s: no progress line" test "$status" = 0 -a -z "$(drawn && echo drawn)"
# Ctrl-C aborts the transfer, leaves the old file and ends with 130.
echo old >"$T/kept.bin"
on_terminal --interrupt-after 5 -- "${QUILLO_RUN[@]}" get "$h/slow-body" -o "$T/kept.bin"
check "Ctrl-C: exit 130 (got $status)" test "$status" = 130
check "Ctrl-C: said" grep -qF "quillo: 127.0.0.1:$hport: interrupted" "$T/screen"
unchanged "Ctrl-C" "$T/kept.bin"

# ------------------------------------------------------------ output files
echo old >"$T/kept.bin"
expect_failure "404 over a file" 8 "the server refused: HTTP/1.1 404 Not Found" get "$http/pub/none" -o "$T/kept.bin"
unchanged "404" "$T/kept.bin"
expect_failure "refused port over a file" 6 "127.0.0.1:$closed: connection refused" get "http://127.0.0.1:$closed/" -o "$T/kept.bin"
unchanged "refused port" "$T/kept.bin"
expect_failure "short body over a file" 11 "the body ended" get "$(raw 'HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n' body=40)" -o "$T/kept.bin"
unchanged "short body" "$T/kept.bin"
fetches "success replaces the file" "$www/pub/two.txt" "$http/pub/two.txt"
fetches "-o replaces an older file" "$www/pub/two.txt" "$http/pub/two.txt" -o "$T/kept.bin"
# A device is written as it is, never replaced by a file.
quillo get "$http/pub/two.txt" -o /dev/null
check "-o /dev/null stays a device" test -c /dev/null
# -o - is standard output, and no file named "-" is made.
(cd "$T" && rm -f ./- && "${QUILLO_RUN[@]}" get "$http/pub/two.txt" -o - >"$T/stdout" 2>>"$T/all-stderr")
check "-o -: standard output" same_bytes "$www/pub/two.txt" "$T/stdout"
check "-o -: no file named -" test ! -e "$T/-"

# -O: an existing file stays, the next free NAME.N takes the body; a failed
# URL leaves no file; --clobber replaces.
out="$T/folder"
mkdir -p "$out"
echo old >"$out/two.txt"
status=0
quillo get -O "$out" "$http/pub/two.txt" "$http/pub/two.txt" "$http/pub/gone.txt" "$ftp/pub/gone.txt" || status=$?
check "-O: exit 8 for the failed ones" test "$status" = 8
unchanged "-O" "$out/two.txt"
check "-O: the body under two.txt.1" same_bytes "$www/pub/two.txt" "$out/two.txt.1"
check "-O: the second under two.txt.2" same_bytes "$www/pub/two.txt" "$out/two.txt.2"
check "-O: no file for the failed URLs" test ! -e "$out/gone.txt"
check "-O: nothing else in the folder" test "$(ls "$out" | tr '\n' ' ')" = "two.txt two.txt.1 two.txt.2 "
quillo get -O "$out" --clobber "$http/pub/two.txt"
check "-O --clobber replaces" same_bytes "$www/pub/two.txt" "$out/two.txt"

# ------------------------------------------------------------ words
quillo --help >"$T/help"
check "--help: every command" test "$(grep -c '^ *\(usage: \)\?quillo \(get\|post\|put\) ' "$T/help")" = 3
quillo -h >"$T/help-short"
check "-h is --help" cmp -s "$T/help" "$T/help-short"
quillo get --help >"$T/help-get"
check "get --help: get's options" grep -q -- '--location' "$T/help-get"
check "get --help: not put's or ls's" test "$(grep -c -- '--upload-file\|--as \|--long' "$T/help-get")" = 0
quillo --version >"$T/version"
check "--version" test -n "$(tr -d '\r' <"$T/version" | grep -x 'quillo [0-9.]*')"
while IFS='|' read -r name message args; do
    # shellcheck disable=SC2086
    expect_failure "usage: $name" 2 "$message" $args
    check "usage: $name: one line and the hint" test "$(wc -l <"$T/stderr")" = 2 -a "$(tail -n 1 "$T/stderr" | tr -d '\r')" = "try 'quillo --help'"
done <<CASES
--long for get|quillo: --long does not apply to get|get --long $http/
--as for get|--as does not apply to get|get $http/ --as y
-L for put|-L does not apply to put|put $ftp/upload/ $T/up.txt -L
no such option|quillo has no --nope|get --nope $http/
no URL|no URL given|get
CASES
fetches "-S and -f are taken" "$www/pub/two.txt" -sS -f "$http/pub/two.txt"

# ------------------------------------------------------------ failures
# Each names the URL's host and port and what went wrong.
long='HTTP/1.0 404 This reason phrase runs well past thirty characters'
while IFS='|' read -r name want message url; do
    expect_failure "failure: $name" "$want" "quillo: $message" get --timeout 2 "$url"
done <<CASES
name does not resolve|5|no-such-host.invalid:80: the host name does not resolve (0x80041032)|http://no-such-host.invalid/
ftp name does not resolve|5|no-such-host.invalid:21: the host name does not resolve (0x80041044)|ftp://no-such-host.invalid/f
connection refused|6|127.0.0.1:$closed: connection refused (0x80041032)|http://127.0.0.1:$closed/
ftp connection refused|6|127.0.0.1:$closed: connection refused (0x80041032)|ftp://127.0.0.1:$closed/f
no answer in time|7|127.0.0.1:$hport: no reply within the time-out (0x8004103A)|$h/silent
closed early|7|127.0.0.1:$hport: the server closed the connection without a reply (0x8004103A)|$(raw '')
body cut short|11|127.0.0.1:$hport: the body ended after 40 of its 100 bytes (Content-Length) (0x80041038)|$(raw 'HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n' body=40)
whole status line|8|127.0.0.1:$hport: the server refused: $long (0x80041045)|$(raw "$long\r\n\r\n")
length no number|11|127.0.0.1:$hport: the server's Content-Length '-5' is no number (0x80041038)|$(raw 'HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n' body=5)
length with a sign|11|127.0.0.1:$hport: the server's Content-Length '+10' is no number (0x80041038)|$(raw 'HTTP/1.0 200 OK\r\nContent-Length: +10\r\n\r\n' body=10)
two lengths|11|127.0.0.1:$hport: the server's Content-Length '11' differs from an earlier one (0x80041038)|$(raw 'HTTP/1.0 200 OK\r\nContent-Length: 10\r\nContent-Length: 11\r\n\r\n' body=11)
a coding not decoded|11|127.0.0.1:$hport: the server's Transfer-Encoding 'gzip' is not one this client decodes (0x80041038)|$(raw 'HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n' body=5)
chunked not the last coding|11|127.0.0.1:$hport: the server's Transfer-Encoding 'chunked, another' is not one this client decodes (0x80041038)|$(raw 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, another\r\n\r\n40\r\n' body=64)
broken chunks|11|127.0.0.1:$hport: the server's chunked framing is broken (0x80041038)|$(raw 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n')
a NUL in the head|11|127.0.0.1:$hport: the server's response head holds a NUL byte (0x80041038)|$(raw 'HTTP/1.0 200 OK\r\nX-A: b\0c\r\n\r\n' body=5)
a status of four digits|7|127.0.0.1:$hport: the server's status line 'HTTP/1.1 2000 OK' is malformed (0x8004103A)|$(raw 'HTTP/1.1 2000 OK\r\n\r\n' body=5)
only an interim reply|7|127.0.0.1:$hport: the server sent only an interim 102 reply (0x8004103A)|$(raw 'HTTP/1.1 102 Processing\r\n\r\n')
ftp refusal with its reply|8|127.0.0.1:$QUILLO_FTP_PORT: the server refused: 550 Failed to open file. (0x80041045)|$ftp/pub/none.bin
CASES

expect_failure "failure: the proxy refused" 6 \
    "quillo: example.invalid:80 through the proxy 127.0.0.1:$closed: connection refused (0x80041032)" \
    get --proxy "127.0.0.1:$closed" http://example.invalid/

# -i: the whole status line and every header line, on a refusal too.
quillo get -i "$(raw "$long\r\nX-One: 1\r\nX-Two: 2\r\n\r\n")" >"$T/got"
check "-i on a refusal: the whole status line" grep -qxF "$long"$'\r' "$T/got"
check "-i on a refusal: the header lines" test "$(grep -c '^X-\(One\|Two\): ' "$T/got")" = 2
quillo get -i "$(raw 'HTTP/1.0 200 OK, and a reason that is longer than thirty\r\nContent-Length: 5\r\n\r\n' body=5)" >"$T/got"
check "-i on success: the whole status line" grep -qxF $'HTTP/1.0 200 OK, and a reason that is longer than thirty\r' "$T/got"
python3 "$HOSTILE" --body 5 >"$T/five"
tail -c 5 "$T/got" >"$T/tail"
check "-i on success: the body after the head" same_bytes "$T/five" "$T/tail"

# Every 2xx brings its body, after interim heads too; a 204 has none.
while IFS='|' read -r name head; do
    fetches "success: $name" "$T/five" "$(raw "$head" body=5)"
done <<CASES
201|HTTP/1.1 201 Created\r\nLocation: /new\r\nContent-Length: 5\r\n\r\n
203|HTTP/1.1 203 Non-Authoritative Information\r\n\r\n
200 after 100 and 102|HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n
CASES
: >"$T/empty"
fetches "success: 204 without a body" "$T/empty" "$(raw 'HTTP/1.1 204 No Content\r\n\r\n' body=5)"

# A socket that cannot be made for want of descriptors says so: five leave
# the command its files and the first URL no socket (the native command
# only: wine itself needs more than this, and so does a sanitizer's
# run-time, which checks memory through a pipe of its own).
case "$QUILLO_PROGRAM:${QUILLO_SANITIZE:-}" in
*.exe:* | *:?*) ;;
*)
    status=0
    mkdir -p "$T/few"
    (
        # Only the three standard descriptors are left open to it.
        for fd in /proc/$BASHPID/fd/*; do
            fd=${fd##*/}
            [ "$fd" -gt 2 ] && eval "exec $fd>&-"
        done
        ulimit -n 5 && exec "${QUILLO_RUN[@]}" get -O "$T/few" "$h/a" "$h/b" "$h/c"
    ) 2>"$T/stderr" || status=$?
    check "no descriptors: exit 5" test "$status" = 5
    check "no descriptors: said so" stderr_grep -qxF "quillo: $h/a: 127.0.0.1:$hport: the socket could not be made: too many open sockets (0x80041044)"
    ;;
esac

# ------------------------------------------------------------ -v and -L
quillo get -v "$http/pub/two.txt" -o "$T/got"
check "-v: the request line sent" said "> GET /pub/two.txt HTTP/1.0"
check "-v: the Host line sent" said "> Host: 127.0.0.1:$QUILLO_HTTP_PORT"
check "-v: the status line received" said "< HTTP/1.1 200 OK"
check "-v: the connection" said "* connected to 127.0.0.1:$QUILLO_HTTP_PORT"
quillo get -v "$ftp/pub/two.txt" -o "$T/got"
for line in "> USER anonymous" "> PASS ****" "> TYPE I" "> RETR pub/two.txt" "< 226 Transfer complete."; do
    check "-v ftp: '$line'" said "$line"
done
check "-v ftp: the data connection's end, by the server's address" grep -qE '^\* 127\.0\.0\.1:[0-9]+ closed the connection' "$T/stderr"
check "-v ftp: the module's anonymous password not shown" test "$(grep -c 'Plainsong' "$T/stderr")" = 0

to_nginx=$(raw "HTTP/1.0 302 Found\r\nLocation: $http/pub/two.txt\r\n\r\n")
fetches "-L follows a 302" "$www/pub/two.txt" -L "$to_nginx"
quillo get -L -v "$(raw "HTTP/1.0 301 Moved\r\nLocation: /raw/$(hex "HTTP/1.0 307 Again\r\nLocation: $http/pub/two.txt\r\n\r\n")\r\n\r\n")" >"$T/got"
check "-L: two hops, the relative one too" same_bytes "$www/pub/two.txt" "$T/got"
check "-L -v: each hop said" test "$(grep -c ': following the redirect to ' "$T/stderr")" = 2
# The -H lines follow a redirect; credentials only to the same server.
echo_port=$QUILLO_ECHO_PORT
quillo get -L -H 'X-Kept: 1' -H 'Authorization: Basic c2VjcmV0' -H 'Cookie: a=b' \
    "$(raw "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:$echo_port/head\r\n\r\n")" >"$T/got"
check "-L to another server: -H lines go along" grep -qa '^X-Kept: 1' "$T/got"
check "-L to another server: no credentials" test "$(grep -ca '^Authorization\|^Cookie' "$T/got")" = 0
expect_failure "-L: without it a redirect fails, naming -L" 8 \
    "127.0.0.1:$hport: the server redirects to $http/pub/two.txt (302); -L follows it (0x80041045)" get "$to_nginx"
loop=$(raw "HTTP/1.0 302 Found\r\nLocation: /raw/$(hex 'HTTP/1.0 302 Found\r\nLocation: /raw/\r\n\r\n')\r\n\r\n")
expect_failure "-L: --max-redirs" 8 "more than 1 redirects" get -L --max-redirs 1 "$loop"
expect_failure "-L: no Location" 8 "HTTP/1.0 303 See Other without a Location" get -L "$(raw 'HTTP/1.0 303 See Other\r\n\r\n')"
expect_failure "-L: not to ftp" 8 "a redirect to $ftp/pub/two.txt, which is no http or https URL" \
    get -L "$(raw "HTTP/1.0 302 Found\r\nLocation: $ftp/pub/two.txt\r\n\r\n")"

# ------------------------------------------------------------ put
# The password file applies to an anonymous login; -v shows PASS masked.
printf 'file-secret\n' >"$T/password"
quillo put -v "$ftp/upload/" "$T/up.txt" --as anon-pw.txt --password-file "$T/password"
check "put --password-file, anonymous: uploaded" same_bytes "$T/up.txt" "$QUILLO_FTP_UPLOAD/anon-pw.txt"
check "put: PASS sent masked" said "> PASS ****"
check "put: the password never shown" test "$(grep -c file-secret "$T/stderr")" = 0
quillo -T "$T/up.txt" "$ftp/upload/curl-spelling.txt"
check "quillo -T FILE URL" same_bytes "$T/up.txt" "$QUILLO_FTP_UPLOAD/curl-spelling.txt"
quillo put -T "$T/up.txt" "$ftp/upload/" --as put-t.txt
check "quillo put -T FILE URL" same_bytes "$T/up.txt" "$QUILLO_FTP_UPLOAD/put-t.txt"
expect_failure "put to a refused port" 6 "127.0.0.1:$closed: connection refused" put "ftp://127.0.0.1:$closed/" "$T/up.txt"

finish
