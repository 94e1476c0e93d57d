#!/usr/bin/env bash
# quillo get and put against vsftpd in active mode: files of awkward sizes
# by SHA-256, ASCII and image types, listings, uploads read back from the
# server's folder, the password's ways in, and the failures.
. "$(dirname "$0")/common.sh"

files="$QUILLO_PEERS_DIR/ftp-files"
mkdir -p "$files/pub"
sizes="0 1 99 100 32767 32768 32769 1048577"
for size in $sizes; do make_file "$files/pub/f$size.bin" "$size"; done
make_file "$files/pub/big.bin" $((20 * 1024 * 1024 + 7))
printf 'line one\r\nline two\r\n' >"$files/pub/text.txt"
peers_start_vsftpd "$files" || exit 1
root="$QUILLO_FTP_ROOT"
ftp="ftp://127.0.0.1:$QUILLO_FTP_PORT"

for size in $sizes big; do
    name="f$size.bin"; [ "$size" = big ] && name=big.bin
    fetches "ftp get $name" "$root/pub/$name" "$ftp/pub/$name"
done
fetches "ftp get ;type=i" "$root/pub/f32769.bin" "$ftp/pub/f32769.bin;type=i"
# A user and an empty password in the URL: the module's anonymous password.
fetches "ftp get with anonymous:@ in the URL" "$root/pub/f32769.bin" \
    "ftp://anonymous:@127.0.0.1:$QUILLO_FTP_PORT/pub/f32769.bin"
# The module fetches in image type whatever the URL says, so ;type=a gives
# the bytes as they are on the server.
fetches "ftp get ;type=a" "$root/pub/text.txt" "$ftp/pub/text.txt;type=a"

# A path ending in "/", or ;type=d, is a listing.
quillo get "$ftp/pub/" -o "$T/list"
check "listing shows f32769.bin" grep -qa 'f32769\.bin' "$T/list"
check "listing shows text.txt" grep -qa 'text\.txt' "$T/list"
quillo get "$ftp/pub;type=d" -o "$T/names"
check "listing by ;type=d" grep -qa ' f1\.bin' "$T/names"

# Uploads, each under a new name (anonymous users cannot overwrite),
# read back from the server's folder.
for size in 0 1 99 100 32769 1048577; do
    quillo put "$ftp/upload/" "$files/pub/f$size.bin" --as "up$size.bin"
    check "put $size bytes" same_bytes "$files/pub/f$size.bin" "$QUILLO_FTP_UPLOAD/up$size.bin"
done
cp "$files/pub/f32768.bin" "$T/local-name.bin"
quillo put "$ftp/upload/" "$T/local-name.bin"
check "put under the local file's name" same_bytes "$T/local-name.bin" "$QUILLO_FTP_UPLOAD/local-name.bin"
quillo put "$ftp/upload/named.bin" "$T/local-name.bin"
check "put under the URL's last segment" same_bytes "$T/local-name.bin" "$QUILLO_FTP_UPLOAD/named.bin"
fetches "an upload read back through the module" "$files/pub/f32769.bin" "$ftp/upload/up32769.bin"

# Failures.
expect_failure "missing file" 8 "(0x80041045)" get "$ftp/pub/missing.bin"
closed=$(peers_free_ports 1)
expect_failure "ftp connection refused" 6 "(0x80041032)" get "ftp://127.0.0.1:$closed/f"
# vsftpd here takes no local users: a named login is refused.
printf 'secret\n' >"$T/password"
expect_failure "put with a refused login" 9 "FTP login refused" \
    put "ftp://nobody@127.0.0.1:$QUILLO_FTP_PORT/upload/" "$T/local-name.bin" --password-file "$T/password"
expect_failure "put without a password or terminal" 2 "a password for nobody is needed" \
    put "ftp://nobody@127.0.0.1:$QUILLO_FTP_PORT/upload/" "$T/local-name.bin" </dev/null
# On a terminal the password is asked for, and what is typed is not shown.
if [[ $QUILLO_PROGRAM != *.exe ]] && command -v script >/dev/null; then
    status=0
    { sleep 2; printf 'typed-secret\n'; } |
        script -qec "$QUILLO_PROGRAM put ftp://nobody@127.0.0.1:$QUILLO_FTP_PORT/upload/ $T/local-name.bin" \
            /dev/null >"$T/terminal" 2>&1 || status=$?
    check "password asked on the terminal" grep -qF "Password for nobody@127.0.0.1: " "$T/terminal"
    check "the typed password is not echoed" test "$(grep -c typed-secret "$T/terminal")" = 0
    check "the login was tried (and refused)" test "$status" = 9
    cat "$T/terminal" >>"$T/all-stderr"
fi
expect_failure "put into a missing folder" 13 "refused CWD no-such-dir" \
    put "$ftp/no-such-dir/" "$T/local-name.bin"
expect_failure "put over an existing file: the server's reply" 13 "the server refused the upload: 553 Could not create file." put "$ftp/upload/" "$T/local-name.bin"
expect_failure "put of a missing local file" 3 "cannot read $T/missing" put "$ftp/upload/" "$T/missing"

finish
