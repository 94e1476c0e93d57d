#!/usr/bin/env bash
# quillo through squid on 127.0.0.1: http URLs of nginx and the echo with
# --proxy (one transfer object, and many through the factory's default
# proxy), and ftp URLs of vsftpd with --ftp-proxy (squid speaks passive FTP
# to it). The proxied request line names no port, so squid sends every
# http request to nginx (tests/servers/lib.sh), and the echo is reached
# through nginx's /echo.
. "$(dirname "$0")/common.sh"

www="$QUILLO_PEERS_DIR/www"
mkdir -p "$www/pub"
for size in 0 32769 1048577; do make_file "$www/pub/f$size.bin" "$size"; done
make_file "$www/pub/big.bin" $((100 * 1024 * 1024))
for i in $(seq 1 20); do make_file "$www/pub/m$i.bin" $((i * 5003)); done
peers_start_echo && peers_start_nginx "$www" && peers_start_vsftpd "$www" && peers_start_squid || exit 1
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
expect_failure "404 through squid" 8 "quillo: HTTP status 404 Not Found (0x80041045)" \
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
