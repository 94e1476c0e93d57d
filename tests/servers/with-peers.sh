#!/usr/bin/env bash
# Starts the real peers on 127.0.0.1, prints their ports, runs a command with
# them (its exit status is ours) and stops them all afterwards.
#
#   tests/servers/with-peers.sh [--docroot DIR] [--ftp-files DIR] [--peers LIST] [--] [COMMAND ARGS...]
#
# --docroot    what nginx serves (default: a scratch folder with hello.txt)
# --ftp-files  what vsftpd serves at its root (default: the same as --docroot)
# --peers      comma-separated subset of echo,nginx,nginx-tls,tls,vsftpd,
#              vsftpd-passive,squid (default: all; vsftpd-passive is a second
#              vsftpd that refuses PORT; nginx-tls and tls come with the test
#              certificates)
# Without a command it keeps the peers up until interrupted, for trying them
# by hand.
#
# The command sees QUILLO_HTTP_PORT, QUILLO_HTTP_DOCROOT, QUILLO_ECHO_PORT
# (also reachable as /echo on nginx), QUILLO_FTP_PORT, QUILLO_FTP_ROOT,
# QUILLO_FTP_UPLOAD (the folder that takes anonymous uploads, /upload on the
# server), the same three as QUILLO_FTP_PASSIVE_* for the vsftpd that refuses
# PORT, QUILLO_PROXY_PORT (squid, CONNECT only to the TLS ports),
# QUILLO_TEST_CERTS (the test CA, made for this run), QUILLO_HTTPS_PORT (nginx
# over TLS, the same docroot) and QUILLO_TLS_<MODE>_PORT (tls_peer.py), all on
# 127.0.0.1.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"

docroot="" ftp_files="" peers="echo,nginx,nginx-tls,tls,vsftpd,vsftpd-passive,squid"
while [ $# -gt 0 ]; do
    case "$1" in
        --docroot) docroot="$2"; shift 2 ;;
        --ftp-files) ftp_files="$2"; shift 2 ;;
        --peers) peers="$2"; shift 2 ;;
        --) shift; break ;;
        -*) echo "with-peers: unknown option $1" >&2; exit 2 ;;
        *) break ;;
    esac
done

wants() { case ",$peers," in *",$1,"*) return 0 ;; esac; return 1; }

peers_begin
if [ -z "$docroot" ]; then
    docroot="$QUILLO_PEERS_DIR/www"
    mkdir -p "$docroot"
    printf 'hello from nginx\n' >"$docroot/hello.txt"
fi
[ -n "$ftp_files" ] || ftp_files="$docroot"

{ ! wants echo || peers_start_echo; } &&
{ ! wants nginx || peers_start_nginx "$docroot"; } &&
{ ! { wants nginx-tls || wants tls; } || peers_start_certs; } &&
{ ! wants nginx-tls || peers_start_nginx_tls "$docroot"; } &&
{ ! wants tls || peers_start_tls; } &&
{ ! wants vsftpd || peers_start_vsftpd "$ftp_files"; } &&
{ ! wants vsftpd-passive || peers_start_vsftpd "$ftp_files" passive-only; } &&
{ ! wants squid || peers_start_squid; } || exit 1

echo "peers: http=${QUILLO_HTTP_PORT:--} https=${QUILLO_HTTPS_PORT:--} tls=${QUILLO_TLS_CLOSE_NOTIFY_PORT:--}.. echo=${QUILLO_ECHO_PORT:--} ftp=${QUILLO_FTP_PORT:--} ftp-passive=${QUILLO_FTP_PASSIVE_PORT:--} proxy=${QUILLO_PROXY_PORT:--} in $QUILLO_PEERS_DIR"

if [ $# -eq 0 ]; then
    echo "peers: up until interrupted"
    while :; do sleep 3600 & wait $!; done
fi
"$@"
