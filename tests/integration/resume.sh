#!/usr/bin/env bash
# quillo get -C -: downloads cut at a random point by killing the command,
# then resumed over HTTP (nginx) and FTP (vsftpd) until the file is whole
# by SHA-256; and what a resumed download does with each answer: a 206
# appended, a 200 written anew, a 416 for a file that is whole already, and
# answers that do not continue the file, which leave it as it was.
. "$(dirname "$0")/common.sh"

big_size=$((1024 * 1024 * 1024))
under_wine=""
[[ $QUILLO_PROGRAM == *.exe ]] && under_wine=1

www="$QUILLO_PEERS_DIR/www"
mkdir -p "$www"
make_file "$www/big.bin" "$big_size"
make_file "$www/small.bin" 100000
peers_start_nginx "$www" && peers_start_vsftpd || exit 1
# The same files for vsftpd, as second names (no copy of a gigabyte).
ln "$www/big.bin" "$QUILLO_FTP_ROOT/big.bin" && ln "$www/small.bin" "$QUILLO_FTP_ROOT/small.bin" || exit 1
HOSTILE="$TOP_DIR/tests/servers/hostile_http.py"
hport=$(peers_free_ports 1)
peers_spawn "$T/hostile.log" python3 "$HOSTILE" "$hport" --docroot "$www"
peers_wait hostile "$hport" "$T/hostile.log" || exit 1
http="http://127.0.0.1:$QUILLO_HTTP_PORT"
ftp="ftp://127.0.0.1:$QUILLO_FTP_PORT"
big_sha=$(sha "$www/big.bin")
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }

# cut_download NAME SIGNAL URL: a -C - download into $T/cut started anew, killed
# with SIGNAL once the file reached a random size between a tenth and nine
# tenths of the whole; passes when the command ended before its end and
# left that much in the file.
cut_download() {
    local name="$1" signal="$2" url="$3" pid at i
    rm -f "$T/cut" "$T"/cut.quillo-*
    at=$(( (big_size / 10) + (RANDOM * 32768 + RANDOM) % (big_size * 8 / 10) ))
    setsid "${QUILLO_RUN[@]}" get -s -C - -o "$T/cut" "$url" 2>>"$T/all-stderr" &
    pid=$!
    for ((i = 0; i < 6000; i++)); do
        [ "$(size_of "$T/cut")" -ge "$at" ] && break
        peers_alive "$pid" || break
        sleep 0.01
    done
    # The whole group: under wine the program is a child of the loader.
    kill "-$signal" -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    local left
    left=$(size_of "$T/cut")
    if [ "$left" -ge "$at" ] && [ "$left" -lt "$big_size" ]; then
        pass "$name: cut at $left of $big_size bytes"
    else
        fail "$name: cut at $left of $big_size bytes (wanted from $at on, less than all)"
    fi
}

# resumed NAME URL: quillo get -C - -o $T/cut URL makes the file whole.
resumed() {
    local name="$1" url="$2" before status=0
    before=$(size_of "$T/cut")
    quillo get -v -C - -o "$T/cut" "$url" || status=$?
    if [ "$status" = 0 ] && [ "$(sha "$T/cut")" = "$big_sha" ]; then
        pass "$name: resumed from $before to the whole file"
    else
        fail "$name: resumed from $before (exit $status)"
    fi
}

# Ctrl-C as a signal reaches only the native command; under wine the
# program is killed outright, as a machine that goes down does.
interrupt=INT
[ -n "$under_wine" ] && interrupt=KILL
cut_download "http cut by SIG$interrupt" "$interrupt" "$http/big.bin"
check "a cut run leaves no file of its own" test -z "$(ls "$T"/cut.quillo-* 2>/dev/null)"
resumed "http" "$http/big.bin"
check "http: the request asked for the rest" stderr_grep -qE "^> Range: bytes=[1-9][0-9]*-$"
cut_download "ftp cut by SIGKILL" KILL "$ftp/big.bin"
resumed "ftp" "$ftp/big.bin"
check "ftp: REST before RETR" stderr_grep -qE "^> REST [1-9][0-9]*$"

# The answers to a resumed download, on a small file. Each case starts from
# FILE's given first bytes and ends with the bytes wanted.
small="$www/small.bin"
head -c 40000 "$small" >"$T/head"
printf 'not the resource' >"$T/other"
wrong206=$(hex 'HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/100000\r\nContent-Length: 10\r\n\r\n')
short206=$(hex 'HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 40000-40009/100000\r\nContent-Length: 10\r\n\r\n')
short416=$(hex 'HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */30000\r\nContent-Length: 0\r\n\r\n')
short200=$(hex 'HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n')
bare416=$(hex 'HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n')
other203=$(hex 'HTTP/1.1 203 Non-Authoritative Information\r\nContent-Length: 10\r\n\r\n')
h="http://127.0.0.1:$hport"
# name | first bytes (none: no file) | URL | exit | bytes wanted after | text on stderr
while IFS='|' read -r name first url want result message; do
    rm -f "$T/r" "$T"/r.quillo-*
    [ -n "$first" ] && cp "$first" "$T/r"
    status=0
    quillo get -v -C - -o "$T/r" "$url" >/dev/null || status=$?
    if [ "$status" = "$want" ] && same_bytes "$result" "$T/r" && grep -qF -- "$message" "$T/stderr" &&
        [ -z "$(ls "$T"/r.quillo-* 2>/dev/null)" ]; then
        pass "$name"
    else
        fail "$name (exit $status, wanted $want and '$message')"
    fi
done <<CASES
http 206 appended|$T/head|$http/small.bin|0|$small|> Range: bytes=40000-
http 416: whole already|$small|$http/small.bin|0|$small|is whole already
http no file: from the start||$http/small.bin|0|$small|< HTTP/1.1 200 OK
http 200 to the range: written anew|$T/other|$h/files/small.bin|0|$small|> Range: bytes=16-
http 200 cut short: the file as it was|$T/head|$h/raw/$short200?body=10|11|$T/head|the body ended after 10 of its 100000 bytes
http 404: the file as it was|$T/head|$http/missing.bin|8|$T/head|404 Not Found
http 206 from another byte: the file as it was|$T/head|$h/raw/$wrong206?body=10|8|$T/head|does not run from byte 40000 to the end
http 206 that stops before the end: the file as it was|$T/head|$h/raw/$short206?body=10|8|$T/head|the server's 206 answer
http 416 for a shorter resource: the file as it was|$T/head|$h/raw/$short416|8|$T/head|holds 40000 bytes, and the server's resource 30000
http 416 that says no size: the file as it was|$T/head|$h/raw/$bare416|8|$T/head|416 Range Not Satisfiable
http 203, neither part nor whole: the file as it was|$T/head|$h/raw/$other203?body=10|8|$T/head|the server's 203 answer is not the rest of the file
ftp REST appended|$T/head|$ftp/small.bin|0|$small|> REST 40000
ftp whole already|$small|$ftp/small.bin|0|$small|> REST 100000
ftp no file: from the start||$ftp/small.bin|0|$small|> RETR small.bin
ftp missing file: the file as it was|$T/head|$ftp/missing.bin|8|$T/head|550
CASES
finish
