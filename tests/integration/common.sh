# shellcheck shell=bash
# What the integration scripts share. Each script is run as
#
#   tests/integration/NAME.sh PATH/TO/quillo[.exe]
#
# starts the peers it needs on 127.0.0.1 (tests/servers/lib.sh), runs the
# command against them and ends with `finish`, which fails the script when
# a check failed or a sanitizer spoke. A program ending in .exe runs under
# wine.
set -u
INTEGRATION_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TOP_DIR=$(cd "$INTEGRATION_DIR/../.." && pwd)
# shellcheck source=../servers/lib.sh
. "$TOP_DIR/tests/servers/lib.sh"

QUILLO_PROGRAM=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
case "$QUILLO_PROGRAM" in
    *.exe) QUILLO_RUN=("$TOP_DIR/tests/run-under-wine.sh" "$QUILLO_PROGRAM") ;;
    *) QUILLO_RUN=("$QUILLO_PROGRAM") ;;
esac
FAILURES=0
CHECKS=0

peers_begin
case "$QUILLO_PROGRAM" in
*.exe)
    # One wineserver for the whole script, ended with the peers.
    "${QUILLO_RUN[@]}" --hold-server </dev/null >/dev/null 2>&1
    trap 'peers_end; "${QUILLO_RUN[@]}" --end-server 2>/dev/null' EXIT
    ;;
esac
T="$QUILLO_PEERS_DIR/test"
mkdir -p "$T"
: >"$T/all-stderr"

# quillo ARGS...: the command's status; its standard error is in $T/stderr.
quillo() {
    local status=0
    "${QUILLO_RUN[@]}" "$@" 2>"$T/stderr" || status=$?
    cat "$T/stderr" >>"$T/all-stderr"
    return "$status"
}

pass() { CHECKS=$((CHECKS + 1)); echo "ok   $*"; }
fail() {
    CHECKS=$((CHECKS + 1)) FAILURES=$((FAILURES + 1))
    echo "FAIL $*"
    if [ -s "$T/stderr" ]; then sed 's/^/     stderr: /' "$T/stderr" | tail -n 5; fi
}

# check NAME COMMAND...: passes when the command succeeds.
check() {
    local name="$1"; shift
    if "$@"; then pass "$name"; else fail "$name"; fi
}

# stderr_grep GREP-ARGS...: grep on the last command's standard error, read without
# the carriage returns a win32 program ends its lines with.
stderr_grep() { tr -d '\r' <"$T/stderr" | grep "$@"; }

# hex TEXT: TEXT (printf %b escapes) as hex digits, as the hostile peer's
# /raw/ path takes it.
hex() { printf '%b' "$1" | od -An -v -tx1 | tr -d ' \n'; }
# raw HEAD [QUERY]: where the hostile peer at $h sends HEAD (printf %b
# escapes) as it is, then what QUERY asks for (body=N, extra=M, hold=S).
raw() { echo "$h/raw/$(hex "$1")${2:+?$2}"; }
# posix: 1 for a native program, 0 for a win32 one under wine.
posix=1
case "$QUILLO_PROGRAM" in *.exe) posix=0 ;; esac
# said LINE [FILE]: the command's standard error (or FILE) holds LINE
# whole; the line ends of the win32 build's text mode aside.
said() { tr -d '\r' <"${2:-$T/stderr}" | grep -qxF -- "$1"; }
# plain: no escape or other control byte reached standard error, line ends
# aside.
plain() { ! tr -d '\r\n' <"$T/stderr" | LC_ALL=C grep -qa '[[:cntrl:]]'; }

sha() { sha256sum "$1" | cut -d' ' -f1; }
same_bytes() { [ -f "$1" ] && [ -f "$2" ] && [ "$(sha "$1")" = "$(sha "$2")" ]; }

# make_file PATH SIZE: SIZE bytes that are not all alike.
make_file() { head -c "$2" /dev/urandom >"$1"; }

# fetches NAME EXPECTED ARGS...: quillo get ARGS -o FILE succeeds and FILE
# holds the bytes of EXPECTED.
fetches() {
    local name="$1" expected="$2" status=0; shift 2
    rm -f "$T/got"
    quillo get "$@" -o "$T/got" || status=$?
    if [ "$status" = 0 ] && same_bytes "$expected" "$T/got"; then
        pass "$name"
    else
        fail "$name (exit $status)"
    fi
}

# expect_failure NAME EXIT MESSAGE ARGS...: quillo ARGS ends with that exit
# status and says MESSAGE (a fixed text) on standard error.
expect_failure() {
    local name="$1" want="$2" message="$3" status=0; shift 3
    quillo "$@" >"$T/out" || status=$?
    if [ "$status" = "$want" ] && grep -qF -- "$message" "$T/stderr"; then
        pass "$name"
    else
        fail "$name (exit $status, wanted $want and '$message')"
    fi
}

finish() {
    echo "$((CHECKS - FAILURES)) of $CHECKS checks passed"
    if grep -qE 'ThreadSanitizer|AddressSanitizer|LeakSanitizer|runtime error:' "$T/all-stderr"; then
        echo "FAIL sanitizer reports:"
        grep -E -A20 'ThreadSanitizer|AddressSanitizer|LeakSanitizer|runtime error:' "$T/all-stderr" | head -n 80
        FAILURES=$((FAILURES + 1))
    fi
    [ "$FAILURES" = 0 ]
    exit $?
}
