#!/usr/bin/env bash
# quillo get over https on 127.0.0.1: nginx with TLS and the test CA made for
# this run, by name and by IP address, bodies of sizes around TLS's 16 KiB
# records and the module's 32 KiB buffer and a large one by SHA-256; every
# refusal of a certificate with its words and curl's exit code; -k and its
# warning; the TLS peer's endings (close_notify, a cut, plain HTTP, garbage);
# -L from http to https and back; --proxy through squid (CONNECT); -v's TLS
# lines.
. "$(dirname "$0")/common.sh"

www="$QUILLO_PEERS_DIR/www"
mkdir -p "$www"
sizes="0 1 16383 16384 16385 32768 32769 1048577"
for size in $sizes; do make_file "$www/f$size.bin" "$size"; done
# Natively 1 GiB; under wine, where it would take minutes, 256 MiB.
case "$QUILLO_PROGRAM" in
*.exe) big=$((256 * 1024 * 1024)) ;;
*) big=$((1024 * 1024 * 1024)) ;;
esac
make_file "$www/big.bin" "$big"
peers_start_certs && peers_start_nginx "$www" && peers_start_nginx_tls "$www" && peers_start_tls &&
    peers_start_squid || exit 1
certs="$QUILLO_TEST_CERTS"
ca=(--cacert "$certs/ca.pem")
http="http://127.0.0.1:$QUILLO_HTTP_PORT"
byname="https://localhost:$QUILLO_HTTPS_PORT"
byip="https://127.0.0.1:$QUILLO_HTTPS_PORT"

# A redirector of our own, plain and over TLS with the server certificate:
# /to/HEX answers 302 with the Location that HEX spells.
read -r plain_redirect tls_redirect <<<"$(peers_free_ports 2)"
cat >"$T/redirector.py" <<'EOF'
import http.server, ssl, sys, threading

class Redirect(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(302)
        self.send_header("Location", bytes.fromhex(self.path[len("/to/"):]).decode())
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass

plain = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Redirect)
tls = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), Redirect)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[3] + "/server.pem", sys.argv[3] + "/server.key")
tls.socket = context.wrap_socket(tls.socket, server_side=True)
threading.Thread(target=plain.serve_forever, daemon=True).start()
tls.serve_forever()
EOF
peers_spawn "$T/redirector.log" /usr/bin/python3 "$T/redirector.py" "$plain_redirect" "$tls_redirect" "$certs" &&
    peers_wait redirector "$tls_redirect" "$T/redirector.log" || exit 1
hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }
via_http() { echo "http://127.0.0.1:$plain_redirect/to/$(hex "$1")"; }
via_https() { echo "https://localhost:$tls_redirect/to/$(hex "$1")"; }
# warnings: how many warning lines the last command wrote.
warnings() { stderr_grep -c '^quillo: warning: ' || true; }

# ------------------------------------------------------------ bodies
for size in $sizes; do
    fetches "https by name: $size bytes" "$www/f$size.bin" "${ca[@]}" "$byname/f$size.bin"
done
for size in 0 16385 32769; do
    fetches "https by IP address: $size bytes" "$www/f$size.bin" "${ca[@]}" "$byip/f$size.bin"
done
status=0
got=$(quillo get -s "${ca[@]}" "$byname/big.bin" | sha256sum | cut -d' ' -f1) || status=$?
check "https: $((big / 1024 / 1024)) MiB by SHA-256 (exit $status)" test "$status" = 0 -a "$got" = "$(sha "$www/big.bin")"
# The server saw the name as SNI; an address is sent none.
quillo get -s "${ca[@]}" "https://localhost:$QUILLO_TLS_SNI_PORT/" >"$T/got"
check "SNI: the URL's host name" test "$(tr -d '\r' <"$T/got")" = "sni: localhost"
quillo get -s "${ca[@]}" "https://127.0.0.1:$QUILLO_TLS_SNI_PORT/" >"$T/got"
check "SNI: none for an IP address" test "$(tr -d '\r' <"$T/got")" = "sni: none"
check "https: no warning without -k" test "$(warnings)" = 0

# ------------------------------------------------------------ refusals
date_of() {  # date_of CERT after|before: its end or start, YYYY-MM-DD (UTC)
    /usr/bin/python3 -c 'import sys
from cryptography import x509
cert = x509.load_pem_x509_certificate(open(sys.argv[1], "rb").read())
end = sys.argv[2] == "after"
when = getattr(cert, "not_valid_after_utc" if end else "not_valid_before_utc", None) or \
    (cert.not_valid_after if end else cert.not_valid_before)
print(when.date())' "$1" "$2"
}
tls_port() { local var="QUILLO_TLS_${1}_PORT"; echo "${!var}"; }
while IFS='|' read -r name trusted url exit_code words; do
    [ -n "$name" ] || continue
    url=${url//@HTTPS@/$QUILLO_HTTPS_PORT}
    for mode in WRONG_NAME EXPIRED FUTURE SELF_SIGNED OTHER_CA CUT PLAIN GARBAGE; do
        url=${url//@$mode@/$(tls_port "$mode")}
    done
    words=${words//@EXPIRED@/$(date_of "$certs/expired.pem" after)}
    words=${words//@FUTURE@/$(date_of "$certs/future.pem" before)}
    args=()
    [ "$trusted" = yes ] && args=("${ca[@]}")
    port=${url##*:} port=${port%%/*} host=${url#https://} host=${host%%:*}
    rm -f "$T/got"
    expect_failure "$name: exit $exit_code and the cause in words" "$exit_code" "quillo: $host:$port: $words" \
        get -s "${args[@]}" "$url" -o "$T/got"
    check "$name: nothing written" test ! -e "$T/got"
done <<'CASES'
no --cacert for the test CA|no|https://localhost:@HTTPS@/f1.bin|60|the certificate is not trusted: unknown issuer 'Quillo Test CA' (0x80041047)
another CA's certificate|yes|https://localhost:@OTHER_CA@/|60|the certificate is not trusted: unknown issuer 'Quillo Other CA' (0x80041047)
self-signed|yes|https://localhost:@SELF_SIGNED@/|60|the certificate is not trusted: self-signed certificate 'localhost' (0x80041047)
expired|yes|https://localhost:@EXPIRED@/|60|the certificate is not trusted: expired on @EXPIRED@ (0x80041047)
not yet valid|yes|https://localhost:@FUTURE@/|60|the certificate is not trusted: not valid before @FUTURE@ (0x80041047)
another name|yes|https://localhost:@WRONG_NAME@/|60|the certificate is for another name: not 'localhost' (0x80041048)
another name, by address|yes|https://127.0.0.1:@WRONG_NAME@/|60|the certificate is for another name: not '127.0.0.1' (0x80041048)
a body cut without close_notify|yes|https://localhost:@CUT@/|56|the TLS connection was cut: it ended without close_notify (0x8004104A)
plain HTTP instead of TLS|yes|https://localhost:@PLAIN@/|35|the TLS handshake failed:
garbage instead of TLS|yes|https://localhost:@GARBAGE@/|35|the TLS handshake failed:
CASES
/usr/bin/python3 "$TOP_DIR/tests/servers/tls_peer.py" --body >"$T/peer-body"
fetches "a close-delimited body ended by close_notify" "$T/peer-body" "${ca[@]}" \
    "https://localhost:$QUILLO_TLS_CLOSE_NOTIFY_PORT/"
expect_failure "--cacert FILE that cannot be read: exit 77" 77 "quillo: --cacert $T/no-such.pem: the CA file cannot be read" \
    get --cacert "$T/no-such.pem" "$byname/f1.bin"

# ------------------------------------------------------------ -k
fetches "-k takes a self-signed certificate" "$T/peer-body" -k "https://localhost:$QUILLO_TLS_SELF_SIGNED_PORT/"
check "-k: one warning line" test "$(warnings)" = 1
check "-k: the warning names the server" stderr_grep -qxF \
    "quillo: warning: -k: the certificate of localhost:$QUILLO_TLS_SELF_SIGNED_PORT is not checked: anyone on the way may read or change this transfer"
mkdir -p "$T/two"
status=0
quillo get -s -k -O "$T/two" "https://localhost:$QUILLO_TLS_EXPIRED_PORT/" "$byip/f16385.bin" || status=$?
check "-k with two https transfers: both taken (exit $status)" test "$status" = 0
check "-k with two https transfers: a warning for each" test "$(warnings)" = 2
check "-k: the second body whole" same_bytes "$www/f16385.bin" "$T/two/f16385.bin"
fetches "-k on an http URL: fetched" "$www/f1.bin" -k "$http/f1.bin"
check "-k on an http URL: nothing to warn of" test "$(warnings)" = 0

# ------------------------------------------------------------ -L
fetches "-L http -> https" "$www/f32769.bin" -L "${ca[@]}" "$(via_http "$byname/f32769.bin")"
check "-L http -> https: no warning" test "$(warnings)" = 0
fetches "-L http -> https -> http" "$www/f1.bin" -L "${ca[@]}" "$(via_http "$(via_https "$http/f1.bin")")"
check "-L https -> http: said on standard error" stderr_grep -qxF \
    "quillo: warning: a redirect from https to http: $http/f1.bin is fetched without TLS"
fetches "-L https by name -> https by address" "$www/f16384.bin" -L "${ca[@]}" "$(via_https "$byip/f16384.bin")"
# Each hop is a transfer of its own, trusted as the command says.
expect_failure "-L: the https hop is checked too" 60 \
    "quillo: localhost:$QUILLO_TLS_SELF_SIGNED_PORT: the certificate is not trusted: self-signed certificate 'localhost'" \
    get -s -L "${ca[@]}" "$(via_http "https://localhost:$QUILLO_TLS_SELF_SIGNED_PORT/")" -o "$T/got"

# ------------------------------------------------------------ --proxy
proxy="127.0.0.1:$QUILLO_PROXY_PORT"
fetches "--proxy: https through squid" "$www/f1048577.bin" --proxy "$proxy" "${ca[@]}" "$byname/f1048577.bin"
check "--proxy: squid tunnelled it" grep -qF "CONNECT localhost:$QUILLO_HTTPS_PORT" "$QUILLO_PEERS_DIR/squid/access.log"
fetches "--proxy: https by IP address through squid" "$www/f16385.bin" --proxy "$proxy" "${ca[@]}" "$byip/f16385.bin"
# squid tunnels only to the TLS ports: its refusal is the failure's cause.
expect_failure "--proxy: a refused CONNECT: exit 8 and the proxy's status line" 8 \
    "quillo: 127.0.0.1:$QUILLO_HTTP_PORT through the proxy $proxy: the proxy refused the tunnel: HTTP/1.1 403 Forbidden (0x80041045)" \
    get -s --proxy "$proxy" "${ca[@]}" "https://127.0.0.1:$QUILLO_HTTP_PORT/f1.bin" -o "$T/got"

# ------------------------------------------------------------ -v
mkdir -p "$T/v"
quillo get -s -v --parallel 1 "${ca[@]}" -O "$T/v" "$byname/f1.bin" "$byname/f0.bin"
# The cipher's name is the TLS library's own.
check "-v: the protocol and cipher" stderr_grep -qE '^\* TLSv1\.[23], cipher [^ ]+$'
check "-v: the server certificate" stderr_grep -qxF \
    "* server certificate: subject 'localhost', issuer 'Quillo Test CA', expires $(date_of "$certs/server.pem" after)"
# Wine's Schannel resumes no session.
case "$QUILLO_PROGRAM" in
*.exe) ;;
*) check "-v: the second session resumed" stderr_grep -qxF "* session resumed" ;;
esac
check "-v: the request line" stderr_grep -qxF "> GET /f0.bin HTTP/1.0"
quillo get -s -v "https://localhost:$QUILLO_HTTPS_PORT/f1.bin" -o "$T/got"
check "-v: why the certificate was refused" stderr_grep -qxF \
    "* the certificate is not trusted: unknown issuer 'Quillo Test CA'"

finish
