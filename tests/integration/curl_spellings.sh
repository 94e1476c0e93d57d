#!/usr/bin/env bash
# The command as curl users type it, against the real peers: each row of
# curl_spellings.txt is one invocation and what it must do (its exit code,
# what the peer received and sent back, the files it wrote, its lines on
# standard error). The rows are read by the shell, so they name the peers
# through the variables set here.
. "$(dirname "$0")/common.sh"

www="$QUILLO_PEERS_DIR/www"
mkdir -p "$www/pub"
printf 'first line\nthe last line\n' >"$www/pub/two.txt"
make_file "$www/pub/three.bin" 70001
HOSTILE="$TOP_DIR/tests/servers/hostile_http.py"
hport=$(peers_free_ports 1)
peers_spawn "$T/hostile.log" python3 "$HOSTILE" "$hport" && peers_wait hostile "$hport" "$T/hostile.log" &&
    peers_start_echo && peers_start_nginx "$www" && peers_start_vsftpd "$www" && peers_start_squid || exit 1
http="http://127.0.0.1:$QUILLO_HTTP_PORT"
ftp="ftp://127.0.0.1:$QUILLO_FTP_PORT"
h="http://127.0.0.1:$hport"
echo="http://127.0.0.1:$QUILLO_ECHO_PORT"
proxy="127.0.0.1:$QUILLO_PROXY_PORT"
squid_log="$QUILLO_PEERS_DIR/squid/access.log"
closed=$(peers_free_ports 1)

# The bodies the rows send and the files they read.
printf 'a=1\r\nb=2\n&c=3\n' >"$T/form.txt"
printf 'a=1b=2&c=3' >"$T/form.stripped"
{ printf 'line one\r\nline two\n'; head -c 3000 /dev/urandom; printf '\0\r\n'; } >"$T/body.bin"
python3 "$HOSTILE" --body 100 >"$T/body100"
python3 "$HOSTILE" --body 5 >"$T/body5"
printf 'uploaded\n' >"$T/up.txt"
printf 'file-secret\n' >"$T/password"
mkdir -p "$T/cwd" "$T/dir1" "$T/dir2" "$T/dir3" "$T/px"

# FTP logins of a system user of this run's own (as root only, as CI runs).
user="" home=""
if [ "$(id -u)" = 0 ]; then
    user="qcurl$$" home="$QUILLO_PEERS_DIR/home" upassword="pw$RANDOM$RANDOM"
    useradd -M -d "$home" -s /bin/sh "$user" || exit 1
    trap 'userdel "$user" 2>/dev/null; peers_end; [ -z "${QUILLO_RUN[1]:-}" ] || "${QUILLO_RUN[@]}" --end-server 2>/dev/null' EXIT
    mkdir -p "$home/inbox"
    cp "$www/pub/two.txt" "$home/inbox/mine.txt"
    chown -R "$user:" "$home"
    printf '%s:%s\n' "$user" "$upassword" | chpasswd || exit 1
    printf '%s\n' "$upassword" >"$T/user-password"
    peers_start_vsftpd_local || exit 1
    local_ftp="ftp://127.0.0.1:$QUILLO_FTP_LOCAL_PORT"
fi

# row NAME EXIT WORDS CHECKS: runs quillo WORDS (as the shell reads them) and
# checks each of CHECKS:
#   in:FILE           standard input from FILE (else /dev/null)
#   cd:DIR            run in DIR
#   out=FILE          standard output holds FILE's bytes
#   outis:TEXT        standard output is TEXT (printf %b; CR aside)
#   out~TEXT          standard output holds TEXT; out!~TEXT does not
#   once~TEXT         exactly one line of standard output holds TEXT
#   err=LINE          standard error holds LINE whole; err~TEXT holds TEXT,
#                     err!~TEXT does not
#   lines:N           standard error has N lines
#   same:PATH:FILE    PATH holds FILE's bytes; none:PATH: there is no PATH
#   log:FILE:TEXT     FILE (a peer's log) holds TEXT
row() {
    local name="$1" want="$2" words="$3" checks="$4" args=() tests=() status=0 input=/dev/null dir="$T" why="" c
    eval "args=($words)"
    eval "tests=($checks)"
    for c in "${tests[@]}"; do
        case "$c" in
        in:*) input=${c#in:} ;;
        cd:*) dir=${c#cd:} ;;
        esac
    done
    (cd "$dir" && exec "${QUILLO_RUN[@]}" "${args[@]}" <"$input" >"$T/out" 2>"$T/stderr") || status=$?
    cat "$T/stderr" >>"$T/all-stderr"
    tr -d '\r' <"$T/out" >"$T/out.text"
    tr -d '\r' <"$T/stderr" >"$T/err.text"
    [ "$status" = "$want" ] || why="$why; exit $status, not $want"
    for c in "${tests[@]}"; do
        local good=1 rest path
        case "$c" in
        in:* | cd:*) continue ;;
        out=*) cmp -s "${c#out=}" "$T/out" || good=0 ;;
        outis:*) [ "$(printf '%b' "${c#outis:}" | od -An -tx1)" = "$(od -An -tx1 <"$T/out.text")" ] || good=0 ;;
        out!~*) ! grep -qaF -- "${c#out!~}" "$T/out.text" || good=0 ;;
        out~*) grep -qaF -- "${c#out~}" "$T/out.text" || good=0 ;;
        once~*) [ "$(grep -caF -- "${c#once~}" "$T/out.text")" = 1 ] || good=0 ;;
        err=*) grep -qxF -- "${c#err=}" "$T/err.text" || good=0 ;;
        err!~*) ! grep -qF -- "${c#err!~}" "$T/err.text" || good=0 ;;
        err~*) grep -qF -- "${c#err~}" "$T/err.text" || good=0 ;;
        lines:*) [ "$(wc -l <"$T/err.text")" = "${c#lines:}" ] || good=0 ;;
        same:*) rest=${c#same:} path=${rest%%:*}; same_bytes "${rest#*:}" "$path" || good=0 ;;
        none:*) [ ! -e "${c#none:}" ] || good=0 ;;
        log:*) rest=${c#log:} path=${rest%%:*}; grep -qF -- "${rest#*:}" "$path" || good=0 ;;
        *) echo "row $name: no such check: $c"; good=0 ;;
        esac
        [ "$good" = 1 ] || why="$why; $c"
    done
    if [ -z "$why" ]; then pass "$name"; else fail "$name${why}"; fi
}

while IFS='|' read -r name want words checks; do
    case "$name" in '' | '#'*) continue ;; esac
    name=$(echo "$name" | sed 's/ *$//') want=${want// /}
    # Rows of the system user run as root only.
    if [[ $name == user:* ]] && [ -z "$user" ]; then
        echo "skipped: $name (making a system user needs root)"
        continue
    fi
    row "$name" "$want" "$words" "$checks"
done <"$INTEGRATION_DIR/curl_spellings.txt"

# The password asked on a terminal (the native command: wine gives a
# pseudo-terminal no console to ask on), for -u without one and for the
# user an ftp URL names, in get and ls as in put.
# prompted NAME PROMPT PASSWORD WORDS...: quillo WORDS on a pseudo-terminal
# asks PROMPT and is answered PASSWORD; the screen is in $T/screen.
prompted() {
    local name="$1" prompt="$2" answer="$3" status=0; shift 3
    timeout 60 python3 "$INTEGRATION_DIR/on_terminal.py" "$T/raw" "$T/screen" --answer "$prompt" "$answer" -- \
        "${QUILLO_RUN[@]}" "$@" || status=$?
    cat "$T/raw" >>"$T/all-stderr"
    check "$name: exit 0 (got $status)" test "$status" = 0
    check "$name: asked '$prompt'" grep -qF "${prompt% }" "$T/screen"
    check "$name: the password not shown" test "$(grep -c "$answer" "$T/screen")" = 0
}
case "$QUILLO_PROGRAM" in
*.exe) ;;
*)
    prompted "-u USER, asked" "Password for bob@127.0.0.1:$hport: " s3cret -s -u bob "$h/echo-head"
    check "-u USER, asked: Basic with it" grep -qF 'Authorization: Basic Ym9iOnMzY3JldA==' "$T/screen"
    # Asked once for two URLs of one user and server, each sent the login.
    mkdir -p "$T/two"
    prompted "-u USER, two URLs, asked once" "Password for bob@127.0.0.1:$hport: " s3cret -s -u bob \
        -O --output-dir "$T/two" "$h/echo-head" "$h/echo-head?again"
    check "-u USER, two URLs: one question" test "$(grep -c 'Password for' "$T/screen")" = 1
    check "-u USER, two URLs: Basic with it twice" \
        test "$(cat "$T/two"/* | grep -c 'Authorization: Basic Ym9iOnMzY3JldA==')" = 2
    if [ -n "$user" ]; then
        prompted "get of the URL's user, asked" "Password for $user@127.0.0.1:$QUILLO_FTP_LOCAL_PORT: " "$upassword" \
            -s "ftp://$user@127.0.0.1:$QUILLO_FTP_LOCAL_PORT/inbox/mine.txt" -o "$T/asked.txt"
        check "get of the URL's user, asked: the file" same_bytes "$www/pub/two.txt" "$T/asked.txt"
        prompted "ls -u USER, asked" "Password for $user@127.0.0.1:$QUILLO_FTP_LOCAL_PORT: " "$upassword" \
            ls -u "$user" "$local_ftp/inbox/"
        check "ls -u USER, asked: the names" grep -qxF mine.txt "$T/screen"
    fi
    ;;
esac

finish
