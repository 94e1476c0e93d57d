#!/usr/bin/env bash
# quillo get and post against a peer that misbehaves on purpose
# (tests/servers/hostile_http.py): status lines that are none, every kind of
# Content-Length line, chunked bodies good and broken, the request line and
# Host line the peer receives directly and as a proxy, and servers that
# stall, trickle, flood, reset or never read, each of which must end within
# its bound with its own exit code and message.
. "$(dirname "$0")/common.sh"

HOSTILE="$TOP_DIR/tests/servers/hostile_http.py"
record="$QUILLO_PEERS_DIR/heads"
mkdir -p "$record"
port=$(peers_free_ports 1)
peers_spawn "$T/hostile.log" python3 "$HOSTILE" "$port" --record "$record"
peers_wait hostile "$port" "$T/hostile.log" || exit 1
h="http://127.0.0.1:$port"

# What went wrong is named after the peer's host and port; the code and
# the exit status tell the kind.
NO_REPLY="(0x8004103A)"
FAILED="(0x80041038)"
TOO_LARGE="quillo: 127.0.0.1:$port: the server's response head does not fit 32768 bytes (0x80041046)"

# What a command may take beyond its own bound before it counts as hung:
# far more than a loaded machine or wine's start adds, and still well below
# the holds of the hostile peer (a minute and more), which a command without
# its bound would wait out. The outcome is the exit status and the message.
margin=40
case "$QUILLO_PROGRAM" in
    *.exe) under_wine=1 ;;
    *) under_wine="" ;;
esac

# body N PATH: the N body bytes the peer sends for body=N.
body() { python3 "$HOSTILE" --body "$1" >"$2"; }
size_of() { stat -c %s "$1"; }

# got NAME EXIT MESSAGE EXPECTED ARGS...: quillo get ARGS ends with EXIT
# (and MESSAGE on standard error unless it is empty), and standard output
# holds the bytes of the file EXPECTED: the body as far as it was taken,
# which a file of -o would keep only after a success.
got() {
    local name="$1" want="$2" message="$3" expected="$4" status=0; shift 4
    rm -f "$T/got"
    quillo get "$@" >"$T/got" || status=$?
    if [ "$status" = "$want" ] && { [ -z "$message" ] || grep -qF -- "$message" "$T/stderr"; } &&
        same_bytes "$expected" "$T/got"; then
        pass "$name"
    else
        fail "$name (exit $status, wanted $want; $(size_of "$T/got" 2>/dev/null || echo no) bytes written)"
    fi
}

: >"$T/empty"

# ---------------------------------------------------------------- status lines
# Only "HTTP/" digits "." digits, one space, three digits, then a space or
# the line's end is a status line; anything else is no reply, and no byte
# of what follows it is taken for a body.
while IFS='|' read -r line want; do
    if [ "$want" = 0 ]; then
        body 5 "$T/want"
        got "status line '$line' taken" 0 "" "$T/want" --timeout 10 "$(raw "$line\r\nContent-Length: 5\r\n\r\n" body=5)"
    else
        got "status line '$line' is no reply" 7 "$NO_REPLY" "$T/empty" --timeout 10 \
            "$(raw "$line\r\nContent-Length: 5\r\n\r\n" body=5)"
    fi
done <<'EOF'
HTTP/1.0 -200 OK|7
HTTP/1.0 0200 OK|7
HTTP/1.0 2000 OK|7
HTTP/1.0 20 OK|7
HTTP/1.0 2x0 OK|7
HTTP/1.0 200OK|7
HTTP/1.0  200 OK|7
HTTP/1.0\t200 OK|7
HTTP/1. 200 OK|7
HTTP/.0 200 OK|7
HTTP 200 OK|7
http/1.0 200 OK|7
 HTTP/1.0 200 OK|7
OK 200|7
\x16\x03\x01\x02\x00\x01\x00|7
HTTP/1.0 200|0
HTTP/1.1 200 OK|0
HTTP/12.34 200 Fine|0
EOF
expect_failure "a good status line other than 200 is refused" 8 "quillo: 127.0.0.1:$port: the server refused: HTTP/1.0 503 Busy (0x80041045)" \
    get --timeout 10 "$(raw 'HTTP/1.0 503 Busy\r\nContent-Length: 5\r\n\r\n' body=5)"

# ------------------------------------------------------------ Content-Length
# The peer holds the connection open after what it sends (hold=30), and
# sends bytes past the body (extra): a body that ends where its length says
# ends there at once, without those bytes and without waiting for the close.
filler=""
for i in $(seq 1 19); do filler+="X-Filler-$i: line $i of the head\r\n"; done
S='HTTP/1.0 200 OK\r\n'
while IFS='|' read -r name head size; do
    body "$size" "$T/want"
    got "length: $name" 0 "" "$T/want" --timeout 10 "$(raw "$S$head\r\n" "body=$size&extra=100&hold=30")"
done <<EOF
on the 20th header line|${filler}Content-Length: 40000\r\n|40000
name in mixed case|cOnTeNt-LeNgTh: 40000\r\n|40000
blanks around the value|Content-Length: \t 33000 \t\r\n|33000
the same length twice|Content-Length: 5\r\nContent-Length: 5\r\n|5
zero|Content-Length: 0\r\n|0
past the receive buffer|Content-Length: 300001\r\n|300001
EOF
# Names that are not Content-Length do not end the body: it runs to the close.
body 40000 "$T/want"
got "length: Content-Length-X is another header" 0 "" "$T/want" --timeout 10 \
    "$(raw "${S}Content-Length-X: 3\r\nX-Content-Length: 4\r\n\r\n" body=40000)"

# A length that cannot be trusted ends the transfer before any body byte.
while IFS='|' read -r name head; do
    got "length refused: $name" 11 "$FAILED" "$T/empty" --timeout 10 "$(raw "$S$head\r\n" "body=10&hold=30")"
done <<'EOF'
two lines that disagree (5, then 10)|Content-Length: 5\r\nContent-Length: 10\r\n
two lines that disagree (10, then 5)|Content-Length: 10\r\nContent-Length: 5\r\n
a good line, then a bad one|Content-Length: 5\r\nContent-Length: five\r\n
a disagreeing line on the 20th line|Content-Length: 10\r\nX-1: a\r\nX-2: a\r\nX-3: a\r\nX-4: a\r\nX-5: a\r\nX-6: a\r\nX-7: a\r\nX-8: a\r\nX-9: a\r\nX-10: a\r\nX-11: a\r\nX-12: a\r\nX-13: a\r\nX-14: a\r\nX-15: a\r\nX-16: a\r\nX-17: a\r\nX-18: a\r\nContent-Length: 11\r\n
digits and a letter|Content-Length: 10x\r\n
a sign|Content-Length: +10\r\n
negative|Content-Length: -10\r\n
hexadecimal|Content-Length: 0xA\r\n
empty|Content-Length: \r\n
a list|Content-Length: 10, 10\r\n
blank between digits|Content-Length: 1 0\r\n
past 63 bits|Content-Length: 99999999999999999999\r\n
EOF

# Fewer bytes than stated, then the close: what came is written, and the
# transfer failed.
body 50000 "$T/want"
got "length: a body cut short by the close" 11 "$FAILED" "$T/want" --timeout 10 \
    "$(raw "${S}Content-Length: 100000\r\n\r\n" body=50000)"

# ------------------------------------------------------------------- chunked
body 200000 "$T/want"
got "chunked: decoded, and over when the last chunk came" 0 "" "$T/want" --timeout 10 "$h/chunked?hold=30"
body 100001 "$T/want"
got "chunked: the chunks override a Content-Length" 0 "" "$T/want" --timeout 10 "$h/chunked?size=100001&length=7&hold=30"
# What came before the framing broke is written, no framing byte with it.
while IFS='|' read -r kind kept; do
    printf '%s' "$kept" >"$T/want"
    got "chunked: broken framing ($kind)" 11 "$FAILED" "$T/want" --timeout 10 "$h/bad-chunk/$kind"
done <<'EOF'
nonhex|hello
sign|
no-line-end|hello
too-big|
blank-size|hello
cut-in-chunk|only a part of it
no-last-chunk|hello
EOF

# ------------------------------------------------- request line and Host line
# The peer answers with the request head exactly as it received it, so it
# shows what a proxy at 127.0.0.1:$port would have been sent.
proxy="127.0.0.1:$port"
while IFS='|' read -r name url request_line host_line options; do
    read -ra extra <<<"$options"
    status=0
    quillo get "${extra[@]}" "$url" -o "$T/head" || status=$?
    first=$(head -n 1 "$T/head" | tr -d '\r')
    hosts=$(grep -ci '^host:' "$T/head")
    host=$(grep -i '^host:' "$T/head" | tr -d '\r')
    if [ "$status" = 0 ] && [ "$first" = "$request_line" ] && [ "$hosts" = 1 ] && [ "$host" = "$host_line" ]; then
        pass "request: $name"
    else
        fail "request: $name (exit $status; '$first'; $hosts Host lines, '$host')"
    fi
done <<EOF
direct, a port not 80|$h/echo-head|GET /echo-head HTTP/1.0|Host: 127.0.0.1:$port|
proxy, a port not 80|http://www.example.test:8080/echo-head?q=1|GET http://www.example.test:8080/echo-head?q=1 HTTP/1.0|Host: www.example.test:8080|--proxy $proxy
proxy, port 65535|http://www.example.test:65535/echo-head|GET http://www.example.test:65535/echo-head HTTP/1.0|Host: www.example.test:65535|--proxy $proxy
proxy, no port|http://www.example.test/echo-head|GET http://www.example.test/echo-head HTTP/1.0|Host: www.example.test|--proxy $proxy
proxy, port 80 given|http://www.example.test:80/echo-head|GET http://www.example.test/echo-head HTTP/1.0|Host: www.example.test|--proxy $proxy
direct, the caller's Host line|$h/echo-head|GET /echo-head HTTP/1.0|Host: x|-H Host:x
direct, the caller's host line in lower case|$h/echo-head|GET /echo-head HTTP/1.0|host: other.test:1|-H host:other.test:1
proxy, the caller's Host line|http://www.example.test:8080/echo-head|GET http://www.example.test:8080/echo-head HTTP/1.0|Host: x|--proxy $proxy -H Host:x
EOF
status=0
quillo post --proxy "$proxy" "http://www.example.test:8080/echo-head" --data 'a=1' -o "$T/head" || status=$?
check "request: post through a proxy names the port (exit $status)" \
    grep -qx $'POST http://www.example.test:8080/echo-head HTTP/1.0\r' "$T/head"
check "request: post through a proxy, Host line" test "$(grep -ci '^host:' "$T/head")" = 1 -a \
    "$(grep -i '^host:' "$T/head" | tr -d '\r')" = "Host: www.example.test:8080"

# ------------------------------------------------------------ bounded failures
# Each runs in the background at the same time as the others; then each must
# have ended with its exit code and message within its bound. A time-out
# that is the behaviour under test must also have been waited for (no
# earlier than a second before it).
make_file "$T/post-body" $((16 * 1024 * 1024))
# Peak memory of the command (KiB), through the children's usage: wine's is
# not the program's, so it is not measured there.
measure() {
    python3 -c '
import resource, subprocess, sys
status = subprocess.call(sys.argv[2:])
with open(sys.argv[1], "w") as f:
    f.write("%d\n" % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(status if status >= 0 else 128 - status)
' "$@"
}
running=()
bounded() {
    local tag="$1"; shift
    (
        start=$EPOCHREALTIME status=0
        measure "$T/$tag.rss" timeout 120 "${QUILLO_RUN[@]}" "$@" >"$T/$tag.out" 2>"$T/$tag.err" || status=$?
        echo "$status $start $EPOCHREALTIME" >"$T/$tag.result"
    ) &
    running+=("$!")
}
bounded baseline get --timeout 3 "$h/echo-head"
bounded silent get --timeout 3 "$h/silent"
bounded slow-head get --timeout 3 "$h/slow-head"
bounded slow-head-max get --max-time 3 "$h/slow-head"
bounded slow-body get --max-time 3 "$h/slow-body"
bounded huge-status get --timeout 3 "$h/huge-status"
bounded huge-header get --timeout 3 "$h/huge-header"
bounded endless-status get --timeout 3 "$h/endless-status"
bounded endless-head get --timeout 3 "$h/endless-head"
bounded garbage get --timeout 3 "$h/garbage"
bounded reset get --timeout 3 "$h/reset"
bounded noread post "$h/noread" --data-file "$T/post-body" --timeout 3
bounded noread-max post "$h/noread" --data-file "$T/post-body" --max-time 3
wait "${running[@]}"

# judge TAG NAME EXIT MESSAGE LEAST MOST
judge() {
    local tag="$1" name="$2" want="$3" message="$4" least="$5" most="$6" status start end seconds
    read -r status start end <"$T/$tag.result"
    seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
    cp "$T/$tag.err" "$T/stderr"
    cat "$T/$tag.err" >>"$T/all-stderr"
    if [[ $message == ^* ]]; then
        # A pattern (ERE) for a line with a count that the timing decides.
        said() { grep -qE -- "$message" <(tr -d '\r' <"$T/$tag.err"); }
    elif [ -n "$message" ]; then
        said() { grep -qxF -- "$message" <(tr -d '\r' <"$T/$tag.err"); }
    else
        said() { [ ! -s "$T/$tag.err" ]; }
    fi
    if [ "$status" = "$want" ] && said &&
        awk -v s="$seconds" -v lo="$least" -v hi="$most" 'BEGIN { exit !(s >= lo && s <= hi) }'; then
        pass "$name: exit $want within ${seconds}s"
    else
        fail "$name (exit $status, wanted $want; ${seconds}s, wanted $least to $most)"
    fi
}
judge baseline "a well-behaved answer" 0 "" 0 "$margin"
at="quillo: 127.0.0.1:$port:"
judge silent "silent after the accept, --timeout 3" 7 "$at no reply within the time-out (0x8004103A)" 2 $((3 + margin))
judge slow-head "a byte of head a second, --timeout 3" 7 "$at no reply within the time-out (0x8004103A)" 2 $((3 + margin))
judge slow-head-max "a byte of head a second, --max-time 3" 7 "$at the transfer took longer than 3 s (0 bytes) (0x8004103A)" \
    2 $((3 + margin))
judge slow-body "a byte of body a second, --max-time 3" 11 \
    "^$at the transfer took longer than 3 s \([0-9]+ of 100,000 bytes\) \(0x80041038\)$" \
    2 $((3 + margin))
judge huge-status "a status line of 1 MiB" 7 "$TOO_LARGE" 0 $((3 + margin))
judge huge-header "a header line of 1 MiB" 7 "$TOO_LARGE" 0 $((3 + margin))
judge endless-status "a status line without end" 7 "$TOO_LARGE" 0 $((3 + margin))
judge endless-head "header lines without end" 7 "$TOO_LARGE" 0 $((3 + margin))
judge garbage "4 KiB of binary bytes, then the close" 7 \
    "$at the server closed the connection without a reply (0x8004103A)" 0 $((3 + margin))
judge reset "a reset in the middle of a counted body" 11 \
    "$at the body ended after 65536 of its 1048576 bytes (Content-Length) (0x80041038)" 0 $((3 + margin))
judge noread "a POST of 16 MiB nobody reads, --timeout 3" 11 "$at the request failed (0x80041038)" 2 $((3 + margin))
judge noread-max "a POST of 16 MiB nobody reads, --max-time 3" 11 "$at the transfer took longer than 3 s (0 bytes) (0x80041038)" \
    2 $((3 + margin))
body 65536 "$T/want"
check "reset: the body bytes before the reset are written" same_bytes "$T/want" "$T/reset.out"
for tag in huge-status huge-header endless-status endless-head garbage; do
    check "$tag: nothing written" test "$(size_of "$T/$tag.out")" = 0
done

# A head that does not fit the receive buffer is dropped, not grown: against
# a peer that floods the head as fast as it is taken, the command's peak
# memory stays near that of a plain fetch.
if [ -z "$under_wine" ]; then
    base=$(cat "$T/baseline.rss")
    for tag in endless-status endless-head; do
        rss=$(cat "$T/$tag.rss")
        check "$tag: peak memory ${rss} KiB, a plain fetch's ${base} KiB" test "$rss" -le $((base + 32768))
    done
fi

# Every GET's head reached the peer in one TCP segment: one write. (A
# POST's body may have come in by then, so its count proves nothing.)
gets=$(grep -c '^[0-9]* GET ' "$record/heads.log")
split=$(grep '^[0-9]* GET ' "$record/heads.log" | grep -vc ' segments=1$')
check "each of $gets GET heads in one TCP segment ($split in more)" test "$gets" -gt 50 -a "$split" = 0

finish
