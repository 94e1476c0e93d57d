#!/usr/bin/env bash
# quillo ls: the names of an FTP folder, one a line, from NLST, or read
# from the server's Unix LIST lines when NLST is not known (a scripted
# server that answers it with 502); --long gives those lines as they are;
# against vsftpd in active and passive mode, and the scripted server.
. "$(dirname "$0")/common.sh"

files="$QUILLO_PEERS_DIR/ftp-files"
mkdir -p "$files/pub/sub folder"
make_file "$files/pub/f1.bin" 1
make_file "$files/pub/two  blanks.txt" 7
make_file "$files/pub/-dash" 3
ln -s f1.bin "$files/pub/link"
peers_start_vsftpd "$files" && peers_start_vsftpd "$files" passive-only || exit 1
printf '%s\n' -dash f1.bin link "sub folder" "two  blanks.txt" >"$T/names"

# lines_are NAME EXPECTED: the command's standard output ($T/out, without
# carriage returns) holds EXPECTED's lines, in any order.
lines_are() {
    if diff <(sort "$2") <(tr -d '\r' <"$T/out" | sort) >"$T/diff"; then
        pass "$1"
    else
        fail "$1"; sed 's/^/     /' "$T/diff" | head -n 10
    fi
}

for server in "active $QUILLO_FTP_PORT" "passive $QUILLO_FTP_PASSIVE_PORT --ftp-pasv"; do
    read -r mode port option <<<"$server"
    url="ftp://127.0.0.1:$port/pub/"
    status=0
    quillo ls -v ${option:+"$option"} "$url" >"$T/out" || status=$?
    check "vsftpd $mode: ls ends well" test "$status" = 0
    lines_are "vsftpd $mode: the names from NLST" "$T/names"
    check "vsftpd $mode: NLST was sent" stderr_grep -qxF "> NLST pub/"
    # The server's own lines, as curl (an independent client) fetches them.
    curl -s ${option:+--ftp-pasv} "$url" | tr -d '\r' >"$T/curl-long"
    quillo ls --long ${option:+"$option"} "$url" >"$T/out"
    check "vsftpd $mode: curl saw five LIST lines" test "$(wc -l <"$T/curl-long")" = 5
    lines_are "vsftpd $mode: --long gives the server's LIST lines" "$T/curl-long"
done
# A folder given without its "/" is listed all the same.
quillo ls --ftp-pasv "ftp://127.0.0.1:$QUILLO_FTP_PASSIVE_PORT/pub" >"$T/out"
lines_are "a folder without its '/'" "$T/names"
expect_failure "active mode against a server that refuses PORT" 8 "the server refused: 550" \
    ls "ftp://127.0.0.1:$QUILLO_FTP_PASSIVE_PORT/pub/"

# The scripted server: its listings are the files below.
scripted="$QUILLO_PEERS_DIR/scripted"
mkdir -p "$scripted"
printf '%s\r\n' "total 5" \
    "-rw-r--r--   1 ftp  ftp      4096 Jan 02  2024 plain.txt" \
    "drwxr-xr-x+  3 1001 users       0 Dec 24 08:00 a folder" \
    "lrwxrwxrwx   1 ftp  ftp        11 Mar  3 12:30 to-target -> ../target" \
    "-rw-r--r--   1 ftp  ftp         9 Mar  3 12:30 a -> b not a link" \
    "crw-rw-rw-   1 root root   1,   3 Jun  1  2020 null" \
    >"$scripted/pub.list"
printf '%s\n' plain.txt "a folder" to-target "a -> b not a link" null >"$T/pub-names"
printf '/named/first\r\n/named/second one\r\n/named/folder/\r\n' >"$scripted/named.nlst"
printf '12-24-26  08:00AM       <DIR>          folder\r\n12-24-26  08:00AM                 9 file.txt\r\n' \
    >"$scripted/dos.list"
sport=$(peers_free_ports 1)
peers_spawn "$T/scripted.log" python3 "$TOP_DIR/tests/servers/scripted_ftp.py" "$sport" "$scripted"
peers_wait scripted-ftp "$sport" "$T/scripted.log" || exit 1
s="ftp://127.0.0.1:$sport"

: >"$scripted/commands.log"
quillo ls "$s/pub/" >"$T/out"
lines_are "NLST refused with 502: the names read from LIST" "$T/pub-names"
check "CWD into the folder, then NLST, then LIST, each on a session of its own" \
    test "$(grep -aE '^(CWD|NLST|LIST|USER)' "$scripted/commands.log" | tr -d '\r' | tr '\n' ,)" = \
    "USER anonymous,CWD pub,USER anonymous,NLST pub/,USER anonymous,LIST pub/,"
quillo ls --ftp-pasv "$s/pub/" >"$T/out"
lines_are "the same in passive mode" "$T/pub-names"
quillo ls --long "$s/pub/" >"$T/out"
lines_are "--long: the LIST lines as they came" <(tr -d '\r' <"$scripted/pub.list")
quillo ls "$s/named/" >"$T/out"
printf '%s\n' first "second one" folder >"$T/named-names"
lines_are "NLST paths give their last names" "$T/named-names"
expect_failure "a listing in another format" 1 "2 lines of the listing are not in the Unix LIST format" \
    ls "$s/dos/"
expect_failure "a folder the server has not" 8 "the FTP server refused CWD none: 550 No such directory." ls "$s/none/"
# Names are a server's to choose: none puts a control character of its own
# on the terminal (an escape sequence, a carriage return that writes over
# the line), whether from a name or from lines ended by CR alone.
printf '%s\r\n' "-rw-r--r--   1 ftp  ftp         5 Jan 02  2024 evil$(printf '\033')]0;title$(printf '\007')" \
    >"$scripted/escape.list"
printf 'one\rtwo\r' >"$scripted/crnames.nlst"
printf -- '-rw-r--r-- 1 ftp ftp 5 Jan 02  2024 a\r-rw-r--r-- 1 ftp ftp 5 Jan 02  2024 b\r' >"$scripted/crlines.list"
no_control() { perl -0777 -ne 's/\r?\n//g; exit(/[\x00-\x1f\x7f]/ ? 1 : 0)' "$1"; }
for folder in escape crnames crlines; do
    quillo ls "$s/$folder/" >"$T/out" || true
    check "$folder: no control character of the server's on standard output" no_control "$T/out"
done
# A LIST line in another shape (no group field) names no other file.
printf -- '-rw-r--r-- 1 owner 1234 Jan 1 00:00 my file\r\n' >"$scripted/nogroup.list"
quillo ls "$s/nogroup/" >"$T/out" || true
check "a line without its group: not read as a file named 'file'" bash -c "! tr -d '\r' <'$T/out' | grep -qx file"
expect_failure "ls takes only ftp URLs" 2 "ls takes one ftp URL" ls "http://127.0.0.1:$sport/"

finish
