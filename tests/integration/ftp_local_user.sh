#!/usr/bin/env bash
# quillo put, ls and get of the same files as a local user of vsftpd whose
# login directory is its home, not the server's root (no chroot): an ftp
# URL's path is taken from the login directory, as put's CWD takes it, so
# what put stored is what ls lists and get fetches. Needs root, to make the
# system user (CI runs as root).
. "$(dirname "$0")/common.sh"

if [ "$(id -u)" != 0 ]; then
    echo "skipped: making a system user needs root"
    finish
fi

# A user of this run's own, gone again at the end whatever happens.
user="qftp$$"
home="$QUILLO_PEERS_DIR/home"
password="pw$RANDOM$RANDOM"
useradd -M -d "$home" -s /bin/sh "$user" || exit 1
trap 'userdel "$user" 2>/dev/null; peers_end' EXIT
mkdir -p "$home/inbox"
chown -R "$user:" "$home"
printf '%s:%s\n' "$user" "$password" | chpasswd || exit 1
printf '%s\n' "$password" >"$T/password"
peers_start_vsftpd_local || exit 1

ftp="ftp://$user:$password@127.0.0.1:$QUILLO_FTP_LOCAL_PORT"
make_file "$T/up.bin" 70001
make_file "$T/second.bin" 5

quillo put "ftp://$user@127.0.0.1:$QUILLO_FTP_LOCAL_PORT/inbox/" "$T/up.bin" --password-file "$T/password"
check "put into inbox/ below the login directory" same_bytes "$T/up.bin" "$home/inbox/up.bin"
quillo put "$ftp/inbox/" "$T/second.bin" --as "with space.bin"
check "put under a name with a space" same_bytes "$T/second.bin" "$home/inbox/with space.bin"

quillo ls -v "$ftp/inbox/" >"$T/out"
check "ls lists what put stored" diff <(printf '%s\n' up.bin "with space.bin") <(tr -d '\r' <"$T/out" | sort)
check "NLST names the folder from the login directory" stderr_grep -qxF "> NLST inbox/"

fetches "get of what put stored" "$T/up.bin" "$ftp/inbox/up.bin"
fetches "get in passive mode" "$T/up.bin" "$ftp/inbox/up.bin" --ftp-pasv
fetches "get of an escaped name" "$T/second.bin" "$ftp/inbox/with%20space.bin"
# A leading %2F names the path from the server's root.
fetches "get by the absolute path" "$T/up.bin" "$ftp/%2F${home#/}/inbox/up.bin"

finish
