#!/usr/bin/env bash
# quillo through squid on 127.0.0.1: http URLs of nginx and the echo with
# --proxy (one transfer object, and many through the factory's default
# proxy), and ftp URLs of vsftpd with --ftp-proxy (squid speaks passive FTP
# to it). The first squid sends every http request to nginx and closes each
# connection after its answer (tests/servers/lib.sh), and the echo is
# reached through nginx's /echo; a second squid with its defaults goes to
# the port the request line names and keeps the connection open.
. "$(dirname "$0")/common.sh"

www="$QUILLO_PEERS_DIR/www"
mkdir -p "$www/pub"
for size in 0 32769 1048577; do make_file "$www/pub/f$size.bin" "$size"; done
make_file "$www/pub/big.bin" $((100 * 1024 * 1024))
for i in $(seq 1 20); do make_file "$www/pub/m$i.bin" $((i * 5003)); done
peers_start_echo && peers_start_nginx "$www" && peers_start_vsftpd "$www" && peers_start_squid &&
    peers_start_squid_direct || exit 1
proxy="127.0.0.1:$QUILLO_PROXY_PORT"
http="http://127.0.0.1:$QUILLO_HTTP_PORT"
ftp="ftp://127.0.0.1:$QUILLO_FTP_PORT"

for size in 0 32769; do
    fetches "http get $size bytes through squid" "$www/pub/f$size.bin" --proxy "$proxy" "$http/pub/f$size.bin"
done
fetches "http get 100 MiB through squid" "$www/pub/big.bin" --proxy "$proxy" "$http/pub/big.bin"
# The echo shows the request as squid passed it on (nginx keeps its Via line).
quillo get --proxy "$proxy" "$http/echo/via" >"$T/got"
check "squid passed the request on" grep -qa '^Via: .*squid' "$T/got"
expect_failure "404 through squid" 8 "quillo: 127.0.0.1:$QUILLO_HTTP_PORT through the proxy $proxy: the server refused: HTTP/1.1 404 Not Found (0x80041045)" \
    get --proxy "$proxy" "$http/missing.bin"

# Proxies given with many URLs become the factory's defaults.
urls=()
for i in $(seq 1 20); do urls+=("$http/pub/m$i.bin"); done
urls+=("$http/echo/many")
out="$T/many"
mkdir -p "$out"
status=0
quillo get --parallel 10 --proxy "$proxy" -O "$out" "${urls[@]}" || status=$?
bad=0
for i in $(seq 1 20); do same_bytes "$www/pub/m$i.bin" "$out/m$i.bin" || bad=$((bad + 1)); done
check "21 transfers through the factory's default proxy ($bad differ)" test "$status" = 0 -a "$bad" = 0
check "squid carried them" grep -qa '^Via: .*squid' "$out/many"

# Squid as it comes: it reaches nginx only through the port in the request
# line (nginx is not on 80), answers with a Content-Length and keeps the
# connection open. Each transfer ends where that length says, long before
# the wait time-out (a client reading to the close would wait all of it).
direct="127.0.0.1:$QUILLO_DIRECT_PROXY_PORT"
quillo get -i --proxy "$direct" "$http/pub/f0.bin" >"$T/got"
check "direct squid keeps the connection open" grep -qai '^Connection: keep-alive' "$T/got"
for size in 0 32769 1048577; do
    start=$EPOCHREALTIME
    fetches "http get $size bytes through a persistent squid" "$www/pub/f$size.bin" \
        --timeout 60 --proxy "$direct" "$http/pub/f$size.bin"
    seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
    check "http get $size bytes through a persistent squid: over in ${seconds}s, not at the time-out" \
        awk -v s="$seconds" 'BEGIN { exit !(s < 30) }'
done
check "direct squid went to nginx's port" grep -qF \
    "GET $http/pub/f1048577.bin - HIER_DIRECT/127.0.0.1" "$QUILLO_PEERS_DIR/squid-direct/access.log"
rm -rf "$out" && mkdir -p "$out"
start=$EPOCHREALTIME status=0
quillo get --timeout 60 --parallel 10 --proxy "$direct" -O "$out" "${urls[@]:0:20}" || status=$?
seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
bad=0
for i in $(seq 1 20); do same_bytes "$www/pub/m$i.bin" "$out/m$i.bin" || bad=$((bad + 1)); done
check "20 transfers through a persistent squid (exit $status, $bad differ, ${seconds}s)" \
    test "$status" = 0 -a "$bad" = 0 -a "$(awk -v s="$seconds" 'BEGIN { print (s < 30) }')" = 1

# ftp URLs. squid keeps a connection open when asked to; the time-out keeps
# a download that waits for the close from holding up the run.
for size in 0 32769 1048577; do
    fetches "ftp get $size bytes through squid" "$QUILLO_FTP_ROOT/pub/f$size.bin" \
        --timeout 10 --ftp-proxy "$proxy" "$ftp/pub/f$size.bin"
done
quillo get --timeout 10 --ftp-proxy "$proxy" "$ftp/pub/" -o "$T/list"
check "ftp listing through squid" grep -qa 'f32769\.bin' "$T/list"
expect_failure "missing ftp file through squid" 8 "(0x80041045)" \
    get --timeout 10 --ftp-proxy "$proxy" "$ftp/pub/missing.bin"

finish
