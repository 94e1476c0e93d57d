#!/usr/bin/env bash
# quillo --ftp-pasv against a vsftpd that refuses PORT, as a server behind
# a firewall does: files of awkward sizes by SHA-256, a listing and
# uploads read back from the server's folder; active mode (the default,
# and --ftp-port -) is refused there.
. "$(dirname "$0")/common.sh"

files="$QUILLO_PEERS_DIR/ftp-files"
mkdir -p "$files/pub"
sizes="0 1 32767 32768 32769 1048577"
for size in $sizes; do make_file "$files/pub/f$size.bin" "$size"; done
make_file "$files/pub/big.bin" $((20 * 1024 * 1024 + 7))
peers_start_vsftpd "$files" passive-only || exit 1
root="$QUILLO_FTP_PASSIVE_ROOT"
ftp="ftp://127.0.0.1:$QUILLO_FTP_PASSIVE_PORT"

for name in $(for size in $sizes; do echo "f$size.bin"; done) big.bin; do
    fetches "passive get $name" "$root/pub/$name" --ftp-pasv "$ftp/pub/$name"
done
# Several at once, each on its own data connection.
rm -rf "$T/many" && mkdir "$T/many"
quillo get -O "$T/many" --ftp-pasv "$ftp/pub/f1.bin" "$ftp/pub/f32769.bin" "$ftp/pub/f1048577.bin"
for name in f1.bin f32769.bin f1048577.bin; do
    check "passive get -O: $name" same_bytes "$root/pub/$name" "$T/many/$name"
done
quillo get -s --ftp-pasv "$ftp/pub/" -o "$T/list"
check "passive listing names f32769.bin" grep -qa ' f32769\.bin' "$T/list"

quillo put --ftp-pasv "$ftp/upload/" "$files/pub/f32769.bin" --as up-put.bin
check "passive put" same_bytes "$files/pub/f32769.bin" "$QUILLO_FTP_PASSIVE_UPLOAD/up-put.bin"
quillo -T "$files/pub/f1048577.bin" --ftp-pasv "$ftp/upload/up-t.bin"
check "passive -T" same_bytes "$files/pub/f1048577.bin" "$QUILLO_FTP_PASSIVE_UPLOAD/up-t.bin"
quillo put -v --ftp-pasv "$ftp/upload/" "$files/pub/f0.bin" --as up-empty.bin
check "passive put of an empty file" same_bytes "$files/pub/f0.bin" "$QUILLO_FTP_PASSIVE_UPLOAD/up-empty.bin"
check "the upload asked with PASV, not PORT" \
    test "$(stderr_grep -cxF '> PASV'),$(stderr_grep -c '^> PORT')" = "1,0"

# The last of the two words counts, as curl takes them.
expect_failure "active by default: refused" 8 "the server refused: 550" get "$ftp/pub/f1.bin"
check "active by default: the last line names --ftp-pasv" test "$(tail -n 1 "$T/stderr" | tr -d '\r')" = \
    "quillo: active FTP: the server refused PORT (550 Permission denied.); --ftp-pasv makes the data connections passive"
expect_failure "--ftp-port - after --ftp-pasv: active, refused" 8 "the server refused: 550" \
    get --ftp-pasv --ftp-port - "$ftp/pub/f1.bin"
fetches "--ftp-pasv after --ftp-port -" "$root/pub/f1.bin" --ftp-port - --ftp-pasv "$ftp/pub/f1.bin"
expect_failure "active put: refused, with the server's reply" 13 "the server refused the upload: 550 Permission denied." put "$ftp/upload/" "$files/pub/f1.bin" --as up-active.bin
check "nothing stored by the refused upload" test ! -e "$QUILLO_FTP_PASSIVE_UPLOAD/up-active.bin"
expect_failure "--ftp-port takes only '-'" 2 "--ftp-port takes only '-': 127.0.0.1" get --ftp-port 127.0.0.1 "$ftp/pub/f1.bin"

finish
