#!/usr/bin/env bash
# The example host (examples/minimal_host.cpp) against nginx and a peer that
# misbehaves, on 127.0.0.1: files around the module's 32768-byte receive
# buffer and a large one arrive whole (SHA-256); a 404, a refused port, a
# body cut short and a URL the module does not serve end nonzero with a
# message, leaving an existing output file as it was and no partial file.
# The program is the one the guide's own compile line makes for the build
# (build-as-documented.sh), in a folder of its own beside the build. For
# Windows that folder holds nothing else but a copy of quillo.dll, which the
# program loads by its bare name: it must start with no DLL of the compiler's
# beside it.
# Usage: minimal_host.sh native|win32 PATH/TO/MODULE
examples_dir=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "$(dirname "$2")" && pwd)
host_dir="$build_dir/documented-host"
"$examples_dir/build-as-documented.sh" "$examples_dir/../.." "$1" "$host_dir" ||
    { echo "FAIL the documented line does not build the example"; exit 1; }
case "$1" in
win32)
    cp "$2" "$host_dir/quillo.dll"
    module=quillo.dll
    # The build's own prefix, not a new one in the program's folder.
    export WINEPREFIX="$build_dir/wineprefix"
    set -- "$host_dir/minimal_host.exe"
    ;;
*)
    module=$2
    set -- "$host_dir/minimal_host"
    ;;
esac
. "$examples_dir/../integration/common.sh"
pass "built with the documented line"
# A module built with a sanitizer needs its run-time first in the process,
# and a program built as documented does not link it: it is preloaded for
# the program alone (the peers run as they are).
case "$QUILLO_PROGRAM" in
*.exe) ;;
*)
    runtime=$(ldd "$module" | sed -n 's|.*=> \(/[^ ]*/lib[at]san\.so[^ ]*\) .*|\1|p' | head -n 1)
    [ -z "$runtime" ] || QUILLO_RUN=(env "LD_PRELOAD=$runtime" "${QUILLO_RUN[@]}")
    ;;
esac

www="$QUILLO_PEERS_DIR/www"
mkdir -p "$www"
sizes="0 1 32767 32768 32769"
for size in $sizes; do make_file "$www/f$size.bin" "$size"; done
make_file "$www/big.bin" $((20 * 1024 * 1024))
peers_start_nginx "$www" || exit 1
http="http://127.0.0.1:$QUILLO_HTTP_PORT"
HOSTILE="$TOP_DIR/tests/servers/hostile_http.py"
hostile=$(peers_free_ports 1)
peers_spawn "$T/hostile.log" python3 "$HOSTILE" "$hostile"
peers_wait hostile "$hostile" "$T/hostile.log" || exit 1

# host URL OUTPUT: the example's exit status; its standard error in $T/stderr.
host() {
    local status=0
    "${QUILLO_RUN[@]}" "$module" "$@" 2>"$T/stderr" || status=$?
    cat "$T/stderr" >>"$T/all-stderr"
    return "$status"
}

# arrives NAME EXPECTED URL: exit 0, the output holds EXPECTED's bytes and no
# partial file is left beside it.
arrives() {
    local name="$1" expected="$2" url="$3" status=0
    rm -f "$T/got"
    host "$url" "$T/got" || status=$?
    if [ "$status" = 0 ] && same_bytes "$expected" "$T/got" && [ ! -e "$T/got.part" ]; then
        pass "$name"
    else
        fail "$name (exit $status)"
    fi
}

# refused NAME MESSAGE URL: a nonzero exit with MESSAGE (a fixed text) on
# standard error; the output file that was there is unchanged, and nothing
# partial is left.
refused() {
    local name="$1" message="$2" url="$3" status=0
    printf 'the file as it was\n' >"$T/old"
    cp "$T/old" "$T/got"
    host "$url" "$T/got" || status=$?
    if [ "$status" != 0 ] && grep -qF -- "$message" "$T/stderr" && same_bytes "$T/old" "$T/got" &&
        [ ! -e "$T/got.part" ]; then
        pass "$name"
    else
        fail "$name (exit $status, wanted nonzero and '$message')"
    fi
}

for size in $sizes; do arrives "$size bytes arrive whole" "$www/f$size.bin" "$http/f$size.bin"; done
arrives "20 MiB arrive whole" "$www/big.bin" "$http/big.bin"
# An existing output file is replaced only by a whole one.
printf 'older\n' >"$T/got"
host "$http/f32769.bin" "$T/got"
check "an existing file is replaced by the whole body" same_bytes "$www/f32769.bin" "$T/got"

refused "404" "0x80041045 HTTP/1.1 404 Not Found" "$http/missing.bin"
closed=$(peers_free_ports 1)
refused "refused port" "the transfer failed: 0x80041032" "http://127.0.0.1:$closed/f1.bin"
cut=$(printf 'HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n' | od -An -v -tx1 | tr -d ' \n')
refused "body shorter than its Content-Length" "the transfer failed: 0x80041038" \
    "http://127.0.0.1:$hostile/raw/$cut?body=40"
refused "unsupported scheme" "the transfer did not start: 0x8004103F" "https://127.0.0.1:$QUILLO_HTTP_PORT/f1.bin"

case "$1" in
*.exe) ;;
*)
    # A link where the partial file goes (another user's, in a shared
    # folder): the body never goes through it.
    printf 'the file linked to\n' >"$T/victim"
    cp "$T/victim" "$T/victim.was"
    rm -f "$T/got" "$T/got.part"
    ln -s "$T/victim" "$T/got.part"
    status=0
    host "$http/f1.bin" "$T/got" || status=$?
    check "a link at OUTPUT.part: refused (exit $status)" test "$status" != 0
    check "a link at OUTPUT.part: its file unchanged" same_bytes "$T/victim.was" "$T/victim"
    rm -f "$T/got.part"
    ;;
esac

status=0
"${QUILLO_RUN[@]}" "$T/no-such-module" "$http/f1.bin" "$T/x" 2>"$T/stderr" || status=$?
check "a module that does not load: exit 3 with a message (exit $status)" \
    test "$status" = 3 -a -n "$(grep -F 'cannot load the module' "$T/stderr")"
status=0
"${QUILLO_RUN[@]}" 2>"$T/stderr" || status=$?
check "usage: exit 2 (exit $status)" test "$status" = 2 -a -n "$(grep -F 'usage:' "$T/stderr")"
finish
