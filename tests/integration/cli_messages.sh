#!/usr/bin/env bash
# What the quillo command says when something goes wrong, and what it leaves:
# FTP servers that refuse active mode (the line names --ftp-pasv) or an
# upload (their reply is shown), --max-time with the body's counts, a
# redirect without -L, ls of a folder that is not there, -i with -L, a run
# whose body is cut (nothing of ours is left), the user's own URL with
# control bytes, the progress line on a terminal of a given width, and
# Ctrl-C in a shell loop of commands.
. "$(dirname "$0")/common.sh"

www="$QUILLO_PEERS_DIR/www"
deep="a/folder/with/a/rather/long/name/for/the/line"
mkdir -p "$www/pub/empty" "$www/$deep" "$T/record"
printf 'first line\nthe last line\n' >"$www/pub/two.txt"
make_file "$www/$deep/big.bin" $((200 * 1024 * 1024))
peers_start_nginx "$www" && peers_start_vsftpd "$www" || exit 1
HOSTILE="$TOP_DIR/tests/servers/hostile_http.py"
SCRIPTED="$TOP_DIR/tests/servers/scripted_ftp.py"
read -r hport refusing scripted <<<"$(peers_free_ports 3)"
peers_spawn "$T/hostile.log" python3 "$HOSTILE" "$hport" --record "$T/record" &&
    peers_wait hostile "$hport" "$T/hostile.log" || exit 1
peers_spawn "$T/refusing.log" python3 "$SCRIPTED" "$refusing" --port-reply "550 Permission denied." &&
    peers_wait scripted-ftp "$refusing" "$T/refusing.log" || exit 1
peers_spawn "$T/scripted.log" python3 "$SCRIPTED" "$scripted" && peers_wait scripted-ftp "$scripted" "$T/scripted.log" || exit 1
http="http://127.0.0.1:$QUILLO_HTTP_PORT"
ftp="ftp://127.0.0.1:$QUILLO_FTP_PORT"
h="http://127.0.0.1:$hport"
closed=$(peers_free_ports 1)
printf 'uploaded\n' >"$T/up.txt"
PASV="; --ftp-pasv makes the data connections passive"

# ------------------------------------------------------------ active FTP
expect_failure "PORT refused: the refusal" 8 "127.0.0.1:$refusing: the server refused: 550 Permission denied." \
    get -s "ftp://127.0.0.1:$refusing/f" -o "$T/got"
check "PORT refused: the last line names --ftp-pasv" \
    test "$(tail -n 1 "$T/stderr" | tr -d '\r')" = "quillo: active FTP: the server refused PORT (550 Permission denied.)$PASV"
expect_failure "ls, PORT refused" 8 "the server refused PORT (550 Permission denied.)$PASV" ls "ftp://127.0.0.1:$refusing/"
expect_failure "put, PORT refused: the reply" 13 \
    "upload of up.txt: 127.0.0.1:$refusing: the server refused the upload: 550 Permission denied. (0xA0000003)" \
    put "ftp://127.0.0.1:$refusing/" "$T/up.txt"
check "put, PORT refused: --ftp-pasv named" said "quillo: active FTP: the server refused PORT (550 Permission denied.)$PASV"
printf hello >"$T/hello"
fetches "PORT refused: --ftp-pasv fetches" "$T/hello" --ftp-pasv "ftp://127.0.0.1:$refusing/f"
expect_failure "the data connection never comes" 11 \
    "quillo: active FTP: the server's data connection never came$PASV" \
    get -s --timeout 2 "ftp://127.0.0.1:$scripted/no-data-connection" -o "$T/got"
expect_failure "the data connection never comes, --max-time: its bound" 11 \
    "127.0.0.1:$scripted: the transfer took longer than 2 s (0 bytes) (0x80041038)" \
    get -s --max-time 2 "ftp://127.0.0.1:$scripted/no-data-connection" -o "$T/got"
check "the data connection never comes, --max-time: --ftp-pasv named" \
    said "quillo: active FTP: the server's data connection never came$PASV"
# Passive already, or a refusal of the file itself: no such line.
quillo get -s --ftp-pasv --timeout 2 "ftp://127.0.0.1:$scripted/no-data-connection" -o "$T/got"
check "passive: --ftp-pasv not named" test -z "$(stderr_grep -- --ftp-pasv)"
expect_failure "a missing file: the refusal" 8 "the server refused: 550 Failed to open file." get -s "$ftp/pub/none" -o "$T/got"
check "a missing file: --ftp-pasv not named" test -z "$(stderr_grep -- --ftp-pasv)"
# vsftpd's read-only folder: its 553, escaped as peer text is.
expect_failure "put into a read-only folder: the 553" 13 \
    "upload of up.txt: 127.0.0.1:$QUILLO_FTP_PORT: the server refused the upload: 553 Could not create file. (0xA0000003)" \
    put "$ftp/pub/" "$T/up.txt"

# ------------------------------------------------------------ ls
quillo ls "$ftp/pub/empty/" >"$T/out"
check "ls of an empty folder: exit 0, nothing printed" test "$?" = 0 -a ! -s "$T/out"
expect_failure "ls of a folder that is not there" 8 \
    "127.0.0.1:$QUILLO_FTP_PORT: the FTP server refused CWD pub/missing: 550 Failed to change directory." \
    ls "$ftp/pub/missing/"
check "ls of a folder that is not there: nothing printed" test ! -s "$T/out"
quillo ls "$ftp/pub" >"$T/out"
check "ls of a folder: its names" test "$(tr -d '\r' <"$T/out" | sort | tr '\n' ' ')" = "empty two.txt "
quillo ls --long "$ftp/pub;type=d" >"$T/out"
check "ls --long ;type=d: its lines" grep -q ' two\.txt' "$T/out"

# ------------------------------------------------------------ HTTP
expect_failure "--max-time: its bound and the counts" 11 "127.0.0.1:$hport: the transfer took longer than 2 s (" \
    get -s --max-time 2 "$h/slow-body" -o "$T/got"
check "--max-time: N of 100,000 bytes" stderr_grep -qE 'than 2 s \([0-9]+ of 100,000 bytes\) \(0x80041038\)$'
expect_failure "--max-time before the head" 7 "127.0.0.1:$hport: the transfer took longer than 2 s (0 bytes) (0x8004103A)" \
    get -s --max-time 2 "$h/slow-head" -o "$T/got"
expect_failure "a redirect without -L names -L" 8 \
    "127.0.0.1:$hport: the server redirects to $h/else/where (301); -L follows it (0x80041045)" \
    get -s "$(raw 'HTTP/1.0 301 Moved\r\nLocation: /else/where\r\n\r\n')" -o "$T/got"
expect_failure "a redirect of post names -L too, the password hidden" 8 "the server redirects to http://u:****@127.0.0.1:$closed/ (302); -L follows it (0x80041045)" \
    post -s --data a=b "$(raw "HTTP/1.0 302 Found\r\nLocation: http://u:pw@127.0.0.1:$closed/\r\n\r\n")"

# -i -L: every hop's head, then the body.
second="HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n"
first="HTTP/1.0 302 Found\r\nX-Hop: 1\r\nLocation: /raw/$(hex "$second")?body=5\r\n\r\n"
quillo get -s -i -L "$(raw "$first")" >"$T/got"
{ printf '%b' "$first$second"; python3 "$HOSTILE" --body 5; } >"$T/want"
check "-i -L: both heads, then the body" same_bytes "$T/want" "$T/got"

# ------------------------------------------------------------ a cut run
# The body is cut (a reset, --max-time): the older file stays as it was and
# nothing of ours is left beside it; the temporary goes with the failure.
mkdir -p "$T/cut"
echo old >"$T/cut/file"
expect_failure "cut: a reset mid-body" 11 "the body ended after 65536 of its 1048576 bytes" get -s "$h/reset" -o "$T/cut/file"
check "cut: the file as it was, nothing else ($(ls "$T/cut" | tr '\n' ' '))" \
    test "$(cat "$T/cut/file")" = old -a "$(ls "$T/cut")" = file
expect_failure "cut: --max-time mid-body" 11 "took longer than 1 s" get -s --max-time 1 "$h/slow-body" -o "$T/cut/file"
check "cut by --max-time: the file as it was, nothing else ($(ls "$T/cut" | tr '\n' ' '))" \
    test "$(cat "$T/cut/file")" = old -a "$(ls "$T/cut")" = file
mkdir -p "$T/cut-O"
quillo get -s -O "$T/cut-O" "$h/reset" "$http/pub/two.txt"
check "cut in -O: only the whole one ($(ls "$T/cut-O" | tr '\n' ' '))" test "$(ls "$T/cut-O")" = two.txt

# ------------------------------------------------------------ the user's URL
esc=$'\e[2J\e]0;owned\a'
quillo get -s -O "$T/cut-O" "http://127.0.0.1:$closed/a${esc}b" "http://127.0.0.1:$closed/c"$'\r\n'"d"
check "URLs with escapes and CR LF: no control bytes in the failure lines" plain
check "URLs with escapes and CR LF: shown escaped" said \
    "quillo: http://127.0.0.1:$closed/a\\x1B[2J\\x1B]0;owned\\x07b: 127.0.0.1:$closed: unsupported or malformed URL (0x8004103F)"
check "... and the line not split" said \
    "quillo: http://127.0.0.1:$closed/c\\x0D\\x0Ad: 127.0.0.1:$closed: unsupported or malformed URL (0x8004103F)"
quillo put "http://a${esc}/" "$T/up.txt"
check "put of a URL with escapes: no control bytes" plain
quillo "get${esc}" "$h/"
check "a command word with escapes: no control bytes" plain

# ------------------------------------------------------------ the terminal
# on_terminal OPTIONS... -- COMMAND...: COMMAND on a pseudo-terminal;
# what it wrote in $T/raw, its status in $status.
on_terminal() {
    status=0
    timeout 120 python3 "$INTEGRATION_DIR/on_terminal.py" "$T/raw" "$T/screen" "$@" || status=$?
    cat "$T/raw" >>"$T/all-stderr"
}
# drawings: each drawing of the progress line, escapes and line ends aside.
drawings() { tr '\r' '\n' <"$T/raw" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' | grep 'B/s'; }
# drawn TEXT: a drawing holds TEXT.
drawn() { drawings | grep -qF -- "$1"; }
url="$http/$deep/big.bin"
for columns in 60 100; do
    on_terminal --columns "$columns" -- "${QUILLO_RUN[@]}" get "$url" -o "$T/big.bin"
    check "progress, $columns columns: exit 0" test "$status" = 0
    widest=$(drawings | awk '{ if (length($0) > n) n = length($0) } END { print n + 0 }')
    check "progress, $columns columns: drawn within them (widest $widest)" test "$widest" -gt 0 -a "$widest" -lt "$columns"
    check "progress, $columns columns: the time left" drawn ' left  '
done
shortened() { drawings | grep -q "  http://127\.0\.0\.1:$QUILLO_HTTP_PORT/[^ ]*\.\.\./big\.bin$"; }
check "progress, 100 columns: the URL shortened in the middle, its HOST:PORT whole" shortened

if [ "$posix" = 1 ]; then
    # One Ctrl-C (the terminal's INTR, once the first transfer's request has
    # reached the server) ends a shell loop of commands: the command ends by
    # the signal, and the shell does not start the next.
    : >"$T/record/heads.log"
    on_terminal --interrupt-when "$T/record/heads.log" -- bash -c \
        "for i in 1 2 3; do '$QUILLO_PROGRAM' get -s '$h/slow-body' -o '$T/loop-\$i'; done"
    check "Ctrl-C in a loop: the loop ended by the signal (status $status)" test "$status" = 130
    check "Ctrl-C in a loop: one request, no second transfer ($(wc -l <"$T/record/heads.log"))" \
        test "$(wc -l <"$T/record/heads.log")" = 1
    check "Ctrl-C in a loop: no file" test -z "$(ls "$T" | grep -F loop-)"

    # ls changes into its folder before it lists: a Ctrl-C while the server
    # keeps CWD unanswered ends it there, by the signal, not only once the
    # wait gives up (an alarm, kept across the exec, would end it first).
    mkdir -p "$T/silent-root"
    read -r silent <<<"$(peers_free_ports 1)"
    peers_spawn "$T/silent.log" python3 "$SCRIPTED" "$silent" "$T/silent-root" &&
        peers_wait scripted-ftp "$silent" "$T/silent.log" || exit 1
    on_terminal --interrupt-when "$T/silent-root/cwd.waiting" -- python3 -c \
        'import os, signal, sys; signal.alarm(20); os.execvp(sys.argv[1], sys.argv[1:])' \
        "$QUILLO_PROGRAM" ls --timeout 60 "ftp://127.0.0.1:$silent/silent/"
    check "Ctrl-C while ls waits for CWD: ended by the signal (status $status)" test "$status" = 130
fi

finish
