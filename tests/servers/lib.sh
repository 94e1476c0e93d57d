# shellcheck shell=bash
# Real peers for integration tests: nginx (plain and TLS), a POST echo, a TLS
# peer, vsftpd and squid, each
# on 127.0.0.1 with ports chosen at run time and every file under one scratch
# directory. Source it from bash:
#
#   . tests/servers/lib.sh
#   peers_begin                  # scratch directory, stop-all trap on exit
#   peers_start_echo             # QUILLO_ECHO_PORT
#   peers_start_nginx DOCROOT    # QUILLO_HTTP_PORT (/echo goes to the echo peer when it runs)
#   peers_start_certs            # QUILLO_TEST_CERTS: the test CA and its certificates
#   peers_start_nginx_tls DOCROOT  # QUILLO_HTTPS_PORT: the same over TLS
#   peers_start_tls              # QUILLO_TLS_<MODE>_PORT: tls_peer.py's modes
#   peers_start_vsftpd [FILES]   # QUILLO_FTP_PORT, QUILLO_FTP_ROOT, QUILLO_FTP_UPLOAD
#   peers_start_vsftpd FILES passive-only
#                                # QUILLO_FTP_PASSIVE_PORT, _ROOT, _UPLOAD: no PORT
#   peers_start_vsftpd_local     # QUILLO_FTP_LOCAL_PORT: local users, no chroot
#   peers_start_squid            # QUILLO_PROXY_PORT (CONNECT to the TLS ports)
#   peers_start_squid_direct     # QUILLO_DIRECT_PROXY_PORT (squid's defaults)
#   peers_end                    # stops them all (the trap does it too)
#
# Each start waits until its peer accepts connections and fails (status 1,
# with the peer's log on stderr) when it does not. The variables are exported,
# so programs started afterwards, under wine too, find their peers.
# The servers are meant to run as root, as CI does: vsftpd chroots anonymous
# users and squid drops to the proxy user.

PEERS_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PEERS_PIDS=()

peers_begin() {
    QUILLO_PEERS_DIR=$(mktemp -d "${TMPDIR:-/tmp}/quillo-peers.XXXXXX")
    # The servers' own users (www-data, ftp, proxy) walk through it.
    chmod 755 "$QUILLO_PEERS_DIR"
    export QUILLO_PEERS_DIR
    trap peers_end EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

# One free port, or with a count several, on one line.
peers_free_ports() {
    python3 "$PEERS_LIB_DIR/free_ports.py" "${1:-1}" ${2:+"$2"}
}

# Starts a command in a process group of its own, so that stopping it also
# ends what it forked (vsftpd's sessions, squid's helpers).
# Without job control the background child is no group leader, so setsid
# makes the new group in place and $! is the server itself.
peers_spawn() {
    local log="$1" monitor=$-; shift
    set +m
    setsid "$@" </dev/null >>"$log" 2>&1 &
    PEERS_PIDS+=("$!")
    PEERS_LAST_PID=$!
    [[ $monitor == *m* ]] && set -m
    return 0
}

# Alive and not a zombie waiting to be reaped. The process may end while
# its stat is read: then it is gone. The state follows the name, which is
# in parentheses and may hold spaces.
peers_alive() {
    local pid="$1" stat=""
    { read -r stat <"/proc/$pid/stat"; } 2>/dev/null
    [ -n "$stat" ] || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

# Waits until 127.0.0.1:PORT accepts a connection, for at most 30 seconds.
peers_wait() {
    local name="$1" port="$2" log="$3" pid="$PEERS_LAST_PID" i
    for ((i = 0; i < 300; i++)); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            return 0
        fi
        if ! peers_alive "$pid"; then
            echo "peers: $name ended before it listened on port $port; its log:" >&2
            cat "$log" >&2
            return 1
        fi
        sleep 0.1
    done
    echo "peers: $name did not listen on port $port within 30 seconds; its log:" >&2
    cat "$log" >&2
    return 1
}

peers_start_echo() {
    local dir="$QUILLO_PEERS_DIR/echo"
    mkdir -p "$dir"
    QUILLO_ECHO_PORT=$(peers_free_ports 1)
    peers_spawn "$dir/echo.log" python3 "$PEERS_LIB_DIR/echo_server.py" "$QUILLO_ECHO_PORT"
    peers_wait echo "$QUILLO_ECHO_PORT" "$dir/echo.log" || return 1
    export QUILLO_ECHO_PORT
}

peers_start_nginx() {
    QUILLO_HTTP_PORT=$(peers_free_ports 1)
    peers_run_nginx nginx "$1" "listen 127.0.0.1:$QUILLO_HTTP_PORT;" "$QUILLO_HTTP_PORT" || return 1
    QUILLO_HTTP_DOCROOT=$PEERS_NGINX_DOCROOT
    export QUILLO_HTTP_PORT QUILLO_HTTP_DOCROOT
}

# The same docroot and /echo over TLS (1.2 and 1.3) with the test CA's
# server certificate (localhost, 127.0.0.1), sessions resumable by ticket
# and by cache. Needs peers_start_certs first.
peers_start_nginx_tls() {
    QUILLO_HTTPS_PORT=$(peers_free_ports 1)
    peers_run_nginx nginx-tls "$1" "listen 127.0.0.1:$QUILLO_HTTPS_PORT ssl;
        ssl_certificate $QUILLO_TEST_CERTS/server.pem;
        ssl_certificate_key $QUILLO_TEST_CERTS/server.key;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_cache shared:quillo:1m;
        ssl_session_tickets on;" "$QUILLO_HTTPS_PORT" || return 1
    export QUILLO_HTTPS_PORT
}

# peers_run_nginx NAME DOCROOT LISTEN PORT: an nginx in $QUILLO_PEERS_DIR/NAME
# serving DOCROOT (the absolute path in PEERS_NGINX_DOCROOT) with the server
# lines LISTEN, up once it takes connections on PORT.
peers_run_nginx() {
    local name="$1" docroot dir="$QUILLO_PEERS_DIR/$1" listen="$3" port="$4" echo_location=""
    docroot=$(cd "$2" && pwd) || return 1
    mkdir -p "$dir"
    if [ -n "${QUILLO_ECHO_PORT:-}" ]; then
        echo_location="location /echo { proxy_pass http://127.0.0.1:$QUILLO_ECHO_PORT; proxy_http_version 1.0; }"
    fi
    cat >"$dir/nginx.conf" <<EOF
daemon off;
worker_processes 1;
worker_rlimit_nofile 8192;
pid $dir/nginx.pid;
error_log $dir/error.log info;
$( [ "$(id -u)" = 0 ] && echo "user root root;" )
events { worker_connections 4096; }
http {
    access_log $dir/access.log;
    client_body_temp_path $dir/client_body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    types { text/html html; text/plain txt; application/octet-stream bin; }
    default_type application/octet-stream;
    sendfile on;
    server {
        $listen
        root $docroot;
        $echo_location
    }
}
EOF
    peers_spawn "$dir/stderr.log" nginx -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf"
    peers_wait "$name" "$port" "$dir/error.log" || return 1
    PEERS_NGINX_DOCROOT=$docroot
}

# The test certificates (make_test_certs.py), made afresh for each run into
# $QUILLO_PEERS_DIR/certs, with their dates in dates.txt: QUILLO_TEST_CERTS.
peers_start_certs() {
    QUILLO_TEST_CERTS="$QUILLO_PEERS_DIR/certs"
    /usr/bin/python3 "$PEERS_LIB_DIR/make_test_certs.py" "$QUILLO_TEST_CERTS" || return 1
    # dates.txt: "STEM NOT_BEFORE NOT_AFTER" (YYYY-MM-DD, UTC) for each
    # certificate, the dates the TLS words and the trace name.
    /usr/bin/python3 - "$QUILLO_TEST_CERTS" >"$QUILLO_TEST_CERTS/dates.txt" <<'EOF' || return 1
import glob, os, sys
from cryptography import x509
for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.pem"))):
    cert = x509.load_pem_x509_certificate(open(path, "rb").read())
    print(os.path.basename(path)[:-4], cert.not_valid_before.strftime("%Y-%m-%d"),
          cert.not_valid_after.strftime("%Y-%m-%d"))
EOF
    chmod 755 "$QUILLO_TEST_CERTS"
    export QUILLO_TEST_CERTS
}

# The TLS peer (tls_peer.py): one port for each of its modes, exported as
# QUILLO_TLS_<MODE>_PORT (QUILLO_TLS_CLOSE_NOTIFY_PORT, ..._CUT_, _WRONG_NAME_,
# _EXPIRED_, _FUTURE_, _SELF_SIGNED_, _OTHER_CA_, _CLIENT_ONLY_, _SNI_, _STALL_,
# _PLAIN_, _GARBAGE_, _OLD_PROTOCOL_). Needs peers_start_certs first.
PEERS_TLS_MODES="close-notify cut wrong-name expired future self-signed other-ca client-only sni stall plain garbage old-protocol"
peers_start_tls() {
    local dir="$QUILLO_PEERS_DIR/tls" mode ports=() args=() var i=0
    mkdir -p "$dir"
    read -r -a ports <<<"$(peers_free_ports "$(wc -w <<<"$PEERS_TLS_MODES")")"
    [ ${#ports[@]} -gt 0 ] || return 1
    for mode in $PEERS_TLS_MODES; do
        args+=("$mode=${ports[i]}")
        var="QUILLO_TLS_$(tr 'a-z-' 'A-Z_' <<<"$mode")_PORT"
        printf -v "$var" %s "${ports[i]}"
        export "${var?}"
        i=$((i + 1))
    done
    peers_spawn "$dir/tls.log" /usr/bin/python3 "$PEERS_LIB_DIR/tls_peer.py" "$QUILLO_TEST_CERTS" "${args[@]}"
    # Every port listens before the peer serves any.
    peers_wait tls_peer "${ports[0]}" "$dir/tls.log"
}

# FILES (optional): a directory whose contents are served at the FTP root.
# With passive-only after it, a second vsftpd that refuses PORT, as servers
# behind firewalls do; its variables are named QUILLO_FTP_PASSIVE_*.
peers_start_vsftpd() {
    local dir="$QUILLO_PEERS_DIR/ftp" prefix=QUILLO_FTP port_enable=YES
    if [ "${2:-}" = passive-only ]; then
        dir="$QUILLO_PEERS_DIR/ftp-passive" prefix=QUILLO_FTP_PASSIVE port_enable=NO
    fi
    mkdir -p "$dir/root" "$dir/empty"
    if [ -n "${1:-}" ]; then
        cp -R "$1"/. "$dir/root/" || return 1
    fi
    # vsftpd refuses a chroot its user could write to; uploads go below.
    chown -R root:root "$dir/root"
    chmod -R u+rwX,go+rX,go-w "$dir/root"
    mkdir -p "$dir/root/upload"
    chown ftp:ftp "$dir/root/upload"
    chmod 755 "$dir/root/upload"
    peers_vsftpd_config "$dir" "$port_enable" >"$dir/vsftpd.conf" || return 1
    cat >>"$dir/vsftpd.conf" <<EOF
anonymous_enable=YES
no_anon_password=YES
local_enable=NO
anon_root=$dir/root
anon_upload_enable=YES
anon_mkdir_write_enable=NO
anon_other_write_enable=NO
anon_umask=022
EOF
    peers_run_vsftpd "$dir" || return 1
    printf -v "${prefix}_PORT" %s "$PEERS_VSFTPD_PORT"
    printf -v "${prefix}_ROOT" %s "$dir/root"
    printf -v "${prefix}_UPLOAD" %s "$dir/root/upload"
    export "${prefix}_PORT" "${prefix}_ROOT" "${prefix}_UPLOAD"
}

# A vsftpd for the system's own users, without anonymous logins and
# without chroot_local_user: a user's login directory is its home, which is
# not the server's root. The caller makes the user (as root) with a home
# and a password. QUILLO_FTP_LOCAL_PORT.
peers_start_vsftpd_local() {
    local dir="$QUILLO_PEERS_DIR/ftp-local"
    mkdir -p "$dir/empty"
    peers_vsftpd_config "$dir" YES >"$dir/vsftpd.conf" || return 1
    cat >>"$dir/vsftpd.conf" <<EOF
anonymous_enable=NO
local_enable=YES
chroot_local_user=NO
local_umask=022
pam_service_name=vsftpd
userlist_enable=NO
EOF
    peers_run_vsftpd "$dir" || return 1
    QUILLO_FTP_LOCAL_PORT=$PEERS_VSFTPD_PORT
    export QUILLO_FTP_LOCAL_PORT
}

# peers_vsftpd_config DIR PORT_ENABLE: the lines every vsftpd here has in
# its configuration, on a port and passive range of its own (the port in
# PEERS_VSFTPD_PORT); the caller adds its users' lines.
peers_vsftpd_config() {
    local dir="$1" port_enable="$2" ports pasv
    ports=$(peers_free_ports 1 10) || return 1
    PEERS_VSFTPD_PORT=${ports%%$'\n'*}
    pasv=${ports##*$'\n'}
    cat <<EOF
background=NO
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$PEERS_VSFTPD_PORT
port_enable=$port_enable
connect_from_port_20=NO
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=$pasv
pasv_max_port=$((pasv + 9))
write_enable=YES
secure_chroot_dir=$dir/empty
xferlog_enable=YES
vsftpd_log_file=$dir/vsftpd.log
seccomp_sandbox=NO
EOF
}

# peers_run_vsftpd DIR: starts vsftpd with DIR/vsftpd.conf on
# PEERS_VSFTPD_PORT and waits until it listens.
peers_run_vsftpd() {
    peers_spawn "$1/stderr.log" vsftpd "$1/vsftpd.conf"
    peers_wait vsftpd "$PEERS_VSFTPD_PORT" "$1/stderr.log"
}

# With nginx already running, plain http requests go to nginx whatever
# host and port they name, and squid closes each client connection after
# its answer: the set-up the tests of the proxy paths were written against
# (the module's requests once named no port and were read to the close).
# ftp:// requests still go straight to the server they name.
peers_start_squid() {
    local extra="client_persistent_connections off"
    if [ -n "${QUILLO_HTTP_PORT:-}" ]; then
        extra="$extra
cache_peer 127.0.0.1 parent $QUILLO_HTTP_PORT 0 no-query originserver name=origin
acl http_requests proto HTTP
cache_peer_access origin allow http_requests
cache_peer_access origin deny all
never_direct allow http_requests"
    fi
    peers_run_squid squid "$extra" || return 1
    QUILLO_PROXY_PORT=$PEERS_SQUID_PORT
    export QUILLO_PROXY_PORT
}

# A second squid with squid's defaults: each request goes to the host and
# port its request line names, and a client connection stays open after an
# answer for the next request. QUILLO_DIRECT_PROXY_PORT.
peers_start_squid_direct() {
    peers_run_squid squid-direct "" || return 1
    QUILLO_DIRECT_PROXY_PORT=$PEERS_SQUID_PORT
    export QUILLO_DIRECT_PROXY_PORT
}

# peers_run_squid NAME EXTRA: a squid in $QUILLO_PEERS_DIR/NAME with the
# lines EXTRA in its configuration; its port in PEERS_SQUID_PORT.
# CONNECT goes only to the TLS peers started before it (nowhere when there
# are none), as a proxy's SSL_ports list keeps tunnels to the ports of TLS.
peers_run_squid() {
    local dir="$QUILLO_PEERS_DIR/$1" extra="$2" tls_ports="" mode var
    mkdir -p "$dir"
    [ "$(id -u)" = 0 ] && chown proxy:proxy "$dir"
    PEERS_SQUID_PORT=$(peers_free_ports 1)
    [ -z "${QUILLO_HTTPS_PORT:-}" ] || tls_ports=$QUILLO_HTTPS_PORT
    for mode in $PEERS_TLS_MODES; do
        var="QUILLO_TLS_$(tr 'a-z-' 'A-Z_' <<<"$mode")_PORT"
        [ -z "${!var:-}" ] || tls_ports="$tls_ports ${!var}"
    done
    cat >"$dir/squid.conf" <<EOF
http_port 127.0.0.1:$PEERS_SQUID_PORT
# Squid stops at start-up when the machine's own name does not resolve.
visible_hostname quillo-test-proxy
acl connect_method method CONNECT
$( [ -n "$tls_ports" ] && echo "acl tls_ports port $tls_ports" )
http_access deny connect_method $( [ -n "$tls_ports" ] && echo '!tls_ports' )
acl local src 127.0.0.1/32
http_access allow local
http_access deny all
$extra
cache deny all
cache_mem 8 MB
pinger_enable off
netdb_filename none
ftp_passive on
cache_effective_user proxy
pid_filename $dir/squid.pid
access_log stdio:$dir/access.log
cache_log $dir/cache.log
coredump_dir $dir
logfile_rotate 0
shutdown_lifetime 0 seconds
EOF
    peers_spawn "$dir/stderr.log" squid -N -f "$dir/squid.conf"
    peers_wait squid "$PEERS_SQUID_PORT" "$dir/cache.log"
}

# Stops every peer this shell started (by their process groups), newest
# first, then removes the scratch directory unless QUILLO_KEEP_PEERS is set.
peers_end() {
    local i pid
    for ((i = ${#PEERS_PIDS[@]} - 1; i >= 0; i--)); do
        kill -TERM -- "-${PEERS_PIDS[i]}" 2>/dev/null
    done
    for pid in "${PEERS_PIDS[@]}"; do
        for ((i = 0; i < 50; i++)); do
            peers_alive "$pid" || break
            sleep 0.1
        done
        kill -KILL -- "-$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    PEERS_PIDS=()
    if [ -n "${QUILLO_PEERS_DIR:-}" ] && [ -z "${QUILLO_KEEP_PEERS:-}" ]; then
        rm -rf "$QUILLO_PEERS_DIR"
    fi
}
