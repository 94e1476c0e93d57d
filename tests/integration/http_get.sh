#!/usr/bin/env bash
# quillo get and post against nginx and the POST echo on 127.0.0.1: bodies
# of the sizes around the module's 32768-byte receive buffer and a large
# one, by SHA-256, in every delivery mode, with headers, and the failures
# with their exit codes and messages.
. "$(dirname "$0")/common.sh"

www="$QUILLO_PEERS_DIR/www"
mkdir -p "$www"
sizes="0 1 32767 32768 32769"
for size in $sizes; do make_file "$www/f$size.bin" "$size"; done
make_file "$www/big.bin" $((100 * 1024 * 1024))
peers_start_echo && peers_start_nginx "$www" || exit 1
http="http://127.0.0.1:$QUILLO_HTTP_PORT"

for size in $sizes; do
    fetches "get $size bytes into a file" "$www/f$size.bin" "$http/f$size.bin"
done
fetches "get 100 MiB" "$www/big.bin" "$http/big.bin"

# Standard output takes the bytes unchanged (binary on win32 too).
quillo get "$http/f32769.bin" >"$T/got"
check "get to standard output" same_bytes "$www/f32769.bin" "$T/got"

for mode in immediate host-idle factory-idle; do
    fetches "delivery $mode: body" "$www/f32768.bin" --delivery "$mode" --report-delivery "$http/f32768.bin"
    if [ "$mode" = immediate ]; then want="0 on the main thread, 1 on other threads"
    else want="1 on the main thread, 0 on other threads"; fi
    check "delivery $mode: $want" grep -qF "delivery: $want" "$T/stderr"
done

# -i: the status line and the header lines the module read, then the body.
quillo get -i "$http/f1.bin" >"$T/got"
check "-i status line" grep -qa '^HTTP/1.1 200 OK' "$T/got"
check "-i Content-Length" grep -qa '^Content-Length: 1' "$T/got"
tail -c 1 "$T/got" >"$T/last"
check "-i body after the empty line" same_bytes "$www/f1.bin" "$T/last"

# Request headers reach the server (the echo peer answers a GET with the
# request head).
quillo get -H 'X-Quillo-Test: one two' -H 'Accept: text/plain' "http://127.0.0.1:$QUILLO_ECHO_PORT/head" >"$T/got"
check "request line" grep -qa '^GET /head HTTP/1.0' "$T/got"
check "header -H X-Quillo-Test" grep -qa '^X-Quillo-Test: one two' "$T/got"
check "header -H Accept" grep -qa '^Accept: text/plain' "$T/got"

# POST: the echo gives the body back in the content type it was sent with.
printf 'name=quillo&size=%s' 32769 >"$T/form"
quillo post "$http/echo" --data 'name=quillo&size=32769' -o "$T/got"
check "post --data echoed" same_bytes "$T/form" "$T/got"
quillo post "http://127.0.0.1:$QUILLO_ECHO_PORT/" --data-file "$www/f32769.bin" --content-type application/octet-stream -o "$T/got"
check "post --data-file of 32769 bytes echoed" same_bytes "$www/f32769.bin" "$T/got"
quillo post -i "http://127.0.0.1:$QUILLO_ECHO_PORT/" --data x --content-type text/x-quillo >"$T/got"
check "post --content-type" grep -qa '^Content-Type: text/x-quillo' "$T/got"

# Failures: the exit code and the one line that names the status.
expect_failure "404" 8 "quillo: 127.0.0.1:$QUILLO_HTTP_PORT: the server refused: HTTP/1.1 404 Not Found (0x80041045)" get "$http/missing.bin"
closed=$(peers_free_ports 1)
expect_failure "connection refused" 6 "(0x80041032)" get "http://127.0.0.1:$closed/"
expect_failure "unsupported scheme" 4 "(0x8004103F)" get "gopher://127.0.0.1:$QUILLO_HTTP_PORT/"
expect_failure "name not resolved" 5 "(0x80041032)" get "http://no-such-host.invalid/"
# A server that takes the connection and never answers: --timeout ends the
# wait (the module's own default would be two minutes; the outer bound only
# keeps a fault from hanging the run).
silent=$(peers_free_ports 1)
peers_spawn "$T/silent.log" python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
held = []
while True:
    held.append(s.accept()[0])
' "$silent"
peers_wait silent "$silent" "$T/silent.log" || exit 1
status=0
timeout 60 "${QUILLO_RUN[@]}" get --timeout 1 "http://127.0.0.1:$silent/" >"$T/out" 2>"$T/stderr" || status=$?
check "--timeout ends a silent server's wait (exit $status)" test "$status" != 0 -a "$status" != 124
check "--timeout: the failure named" grep -q '^quillo: .*(0x8004' "$T/stderr"
cat "$T/stderr" >>"$T/all-stderr"
expect_failure "usage" 2 "post needs --data or --data-file" post "$http/echo"
expect_failure "header with a line break" 2 "line break" get -H $'X-A: b\r\nX-B: c' "$http/f1.bin"
expect_failure "output not writable" 3 "cannot write $T/no/such/dir" get "$http/f1.bin" -o "$T/no/such/dir"

finish
