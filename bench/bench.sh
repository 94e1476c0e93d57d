#!/usr/bin/env bash
# Benchmarks of the quillo command against curl on 127.0.0.1 (measured, never
# pass/fail):
#
#   bench/bench.sh [PATH/TO/quillo]    (default: build/native/quillo)
#
# - HTTP from nginx: a 1 GiB download (throughput, CPU seconds per GiB);
#   1,000 sequential GETs of 1 KiB in one process (quillo get URL...
#   --parallel 1 against curl -0 URL...); 2,000 GETs of 64 KiB, 100 at once
#   (--parallel 100 against curl -0 -Z --parallel-max 100); 1,000 GETs of
#   1 KiB all at once through one factory (--parallel 1000 against curl's
#   most, --parallel-max 300), with wall and CPU time and peak memory per
#   transfer; 500 sequential GETs of 1 KiB, one process each; 20,000 GETs of
#   1 KiB in one process (quillo's default --parallel 8 against curl one at
#   a time), for the peak memory of a run of many URLs, which should not
#   grow with their number.
# - HTTPS from nginx with TLS (the test CA made for the run, trusted by both
#   through --cacert): a 1 GiB download (throughput, CPU seconds per GiB);
#   1,000 sequential GETs of 1 KiB in one process (--parallel 1 against
#   curl -0: each a connection and a handshake of its own on both sides,
#   each side resuming its earlier sessions as it does by itself).
# - FTP from vsftpd in active mode: a 1 GiB download against
#   curl -P 127.0.0.1 --disable-eprt, and a 100 MiB STOR against curl -T
#   (active mode too, so that both do the same exchange).
# - The win32 build under wine (when build/win32/quillo.exe and wine are
#   there): 256 MiB over HTTP, over HTTPS and over FTP, against the same curl.
# The runs of both programs are interleaved, each figure is the median of
# BENCH_ROUNDS (default 5), and the ratio is quillo's over curl's. Peak
# memory per transfer is the peak resident size over the transfers that run
# at once (1,000 or 100). After each row one more quillo run of it, with -v
# and not measured, reads how many idle workers the module ended at its end
# ("N idle workers ended", from DllCanUnloadNow). The results begin with a
# line naming the machine (processors, kernel): rows from two machines are
# not to be compared.
# BENCH_ONLY=LIST (comma-separated of http-big, many, many-urls, http-small,
# https-big, https-many, ftp-big, ftp-put, wine) runs only those rows.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
quillo=${1:-$top/build/native/quillo}
quillo_exe=${BENCH_WIN32:-$top/build/win32/quillo.exe}
rounds=${BENCH_ROUNDS:-5}
only=${BENCH_ONLY:-http-big,many,many-urls,http-small,https-big,https-many,ftp-big,ftp-put,wine}
[ -x "$quillo" ] || { echo "bench: no quillo command at $quillo (build the native preset first)" >&2; exit 1; }
command -v curl >/dev/null || { echo "bench: curl is needed" >&2; exit 1; }
wants() { [[ ",$only," == *",$1,"* ]]; }
# shellcheck source=../tests/servers/lib.sh
. "$top/tests/servers/lib.sh"
# A thousand transfers at once need a thousand sockets, in nginx too.
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"

peers_begin
files="$QUILLO_PEERS_DIR/files"
mkdir -p "$files"
echo "bench: making the files (1 GiB, 256 MiB, 100 MiB, 64 KiB, 1 KiB)"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$files/big.bin"
head -c $((256 * 1024 * 1024)) "$files/big.bin" >"$files/medium.bin"
head -c $((64 * 1024)) /dev/urandom >"$files/64k.bin"
head -c 1024 /dev/urandom >"$files/small.bin"
head -c $((100 * 1024 * 1024)) /dev/urandom >"$QUILLO_PEERS_DIR/upload.bin"
peers_start_nginx "$files" || exit 1
peers_start_certs && peers_start_nginx_tls "$files" || exit 1
peers_start_vsftpd "$files" || exit 1
http="http://127.0.0.1:$QUILLO_HTTP_PORT"
https="https://localhost:$QUILLO_HTTPS_PORT"
ca="$QUILLO_TEST_CERTS/ca.pem"
ftp="ftp://127.0.0.1:$QUILLO_FTP_PORT"

# measure OUTFILE COMMAND...: appends "wall user+sys peak-KiB" of one run
# (wall time from the shell's clock in microseconds, CPU time and the peak
# resident size from time(1)).
measure() {
    local out="$1" line start end; shift
    start=$EPOCHREALTIME
    line=$(/usr/bin/time -f 'time %x %U %S %M' "$@" 2>&1 >/dev/null | grep '^time ' | tail -n 1)
    end=$EPOCHREALTIME
    set -- $line
    [ "${2:-1}" = 0 ] || echo "bench: a run failed (status ${2:-?}): $(basename "$out")" >&2
    awk -v a="$start" -v b="$end" -v u="${3:-0}" -v s="${4:-0}" -v m="${5:-0}" \
        'BEGIN { printf "%.6f %.4f %d\n", b - a, u + s, m }' >>"$out"
}
# idle NAME COMMAND...: one run of quillo with -v, not measured; notes the
# idle workers its module ended at its end (0 when it said nothing).
idle() {
    local name="$1" n; shift
    n=$("$@" -v 2>&1 >/dev/null | sed -n 's/^\* \([0-9][0-9]*\) idle workers ended\r\{0,1\}$/\1/p' | tail -n 1)
    echo "${n:-0}" >"$r/$name-idle"
}
idle_of() { cat "$r/$1-idle" 2>/dev/null || echo "?"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_median() { awk -v c="$2" '{ print $c }' "$1" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
report() {  # report TITLE UNIT QUILLO CURL [IDLE]
    printf '%-56s quillo %10s %-6s curl %10s %-6s ratio %-5s idle %s\n' "$1" "$3" "$2" "$4" "$2" "$(ratio "$3" "$4")" "${5:--}"
}
# COUNT copies of URL, one word each.
urls() { local k; for ((k = 0; k < $1; k++)); do printf '%s\n' "$2"; done; }

r="$QUILLO_PEERS_DIR/results"
mkdir -p "$r"

if wants http-big; then
    echo "bench: HTTP 1 GiB, $rounds rounds"
    for ((i = 0; i < rounds; i++)); do
        measure "$r/http-big-quillo" "$quillo" get "$http/big.bin" -o /dev/null
        measure "$r/http-big-curl" curl -s -o /dev/null "$http/big.bin"
    done
    idle http-big "$quillo" get "$http/big.bin" -o /dev/null
fi

# NAME COUNT URL QUILLO-OPTIONS -- CURL-OPTIONS: COUNT transfers of URL in
# one process, each body kept in a file of its own in one folder (quillo
# numbers the names itself, curl is given them through a URL range), in
# memory where the machine has a tmpfs.
kept=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo "$QUILLO_PEERS_DIR")/quillo-bench.XXXXXX")
trap 'rm -rf "$kept"; peers_end' EXIT
many() {
    local name="$1" count="$2" url="$3"; shift 3
    local q=() c=() list=()
    while [ "$1" != -- ]; do q+=("$1"); shift; done
    shift
    c=("$@")
    mapfile -t list < <(urls "$count" "$url")
    for ((i = 0; i < rounds; i++)); do
        rm -rf "$kept/quillo" "$kept/curl"
        mkdir -p "$kept/quillo" "$kept/curl"
        measure "$r/$name-quillo" "$quillo" get "${list[@]}" -O "$kept/quillo" "${q[@]}"
        measure "$r/$name-curl" curl -s -0 "${c[@]}" "$url?[1-$count]" -o "$kept/curl/#1"
    done
    rm -rf "$kept/quillo"
    mkdir -p "$kept/quillo"
    idle "$name" "$quillo" get "${list[@]}" -O "$kept/quillo" "${q[@]}"
    rm -rf "$kept/quillo" "$kept/curl"
}
if wants many; then
    echo "bench: 1,000 sequential GETs of 1 KiB in one process, $rounds rounds"
    many seq 1000 "$http/small.bin" --parallel 1 --
    echo "bench: 2,000 GETs of 64 KiB, 100 at once, $rounds rounds"
    many par 2000 "$http/64k.bin" --parallel 100 -- -Z --parallel-max 100
    echo "bench: 1,000 GETs of 1 KiB at once, $rounds rounds"
    many all 1000 "$http/small.bin" --parallel 1000 -- -Z --parallel-max 300
fi

if wants many-urls; then
    echo "bench: 20,000 GETs of 1 KiB in one process, $rounds rounds"
    many urls 20000 "$http/small.bin" --
fi

if wants https-big; then
    echo "bench: HTTPS 1 GiB, $rounds rounds"
    for ((i = 0; i < rounds; i++)); do
        measure "$r/https-big-quillo" "$quillo" get --cacert "$ca" "$https/big.bin" -o /dev/null
        measure "$r/https-big-curl" curl -s --cacert "$ca" -o /dev/null "$https/big.bin"
    done
    idle https-big "$quillo" get --cacert "$ca" "$https/big.bin" -o /dev/null
fi

if wants https-many; then
    echo "bench: 1,000 sequential HTTPS GETs of 1 KiB in one process, $rounds rounds"
    many https-seq 1000 "$https/small.bin" --parallel 1 --cacert "$ca" -- --cacert "$ca"
fi

if wants http-small; then
    requests=${BENCH_REQUESTS:-500}
    block=$((requests / 5))
    echo "bench: HTTP $requests sequential GETs of 1 KiB, one process each"
    # COUNT runs of a command one after another, in one measured shell.
    sequence='n=$1; shift; for ((k = 0; k < n; k++)); do "$@" >/dev/null 2>&1 || exit 1; done'
    for ((i = 0; i < 5; i++)); do
        measure "$r/http-small-quillo" bash -c "$sequence" sequence "$block" "$quillo" get "$http/small.bin" -o /dev/null
        measure "$r/http-small-curl" bash -c "$sequence" sequence "$block" curl -s -o /dev/null "$http/small.bin"
    done
    idle http-small "$quillo" get "$http/small.bin" -o /dev/null
fi

if wants ftp-big; then
    echo "bench: FTP 1 GiB download (active mode), $rounds rounds"
    for ((i = 0; i < rounds; i++)); do
        measure "$r/ftp-big-quillo" "$quillo" get "$ftp/big.bin" -o /dev/null
        measure "$r/ftp-big-curl" curl -s -P 127.0.0.1 --disable-eprt -o /dev/null "$ftp/big.bin"
    done
    idle ftp-big "$quillo" get "$ftp/big.bin" -o /dev/null
fi

if wants ftp-put; then
    echo "bench: FTP 100 MiB STOR (active mode), $rounds rounds"
    for ((i = 0; i < rounds; i++)); do
        measure "$r/ftp-put-quillo" "$quillo" put "$ftp/upload/" "$QUILLO_PEERS_DIR/upload.bin" --as "q$i.bin"
        measure "$r/ftp-put-curl" curl -s -P 127.0.0.1 --disable-eprt -T "$QUILLO_PEERS_DIR/upload.bin" "$ftp/upload/c$i.bin"
        sha256sum <"$QUILLO_FTP_UPLOAD/q$i.bin" | cmp -s - <(sha256sum <"$QUILLO_PEERS_DIR/upload.bin") ||
            echo "bench: quillo's upload $i differs" >&2
        rm -f "$QUILLO_FTP_UPLOAD/q$i.bin" "$QUILLO_FTP_UPLOAD/c$i.bin"
    done
    idle ftp-put "$quillo" put "$ftp/upload/" "$QUILLO_PEERS_DIR/upload.bin" --as "q-idle.bin"
    rm -f "$QUILLO_FTP_UPLOAD/q-idle.bin"
fi

wine_runs=no
if wants wine && [ -f "$quillo_exe" ] && command -v wine >/dev/null; then
    wine_runs=yes
    echo "bench: the win32 build under wine, 256 MiB over HTTP, HTTPS and FTP, $rounds rounds"
    # One wine server for all the runs, started by a first run and left to
    # end by itself a minute after the last (the tests may share the prefix),
    # so that the runs measure the transfers and not the server's start.
    export WINEPREFIX="${WINEPREFIX:-$(dirname "$quillo_exe")/wineprefix}" WINEDEBUG=-all
    "$top/tests/run-under-wine.sh" "$quillo_exe" get "$http/small.bin" -o "Z:$kept/w.bin" >/dev/null 2>&1
    wineserver -p 60 2>/dev/null
    # Wine's own background programs wind down whenever no program of the
    # prefix runs and start again with the next, which adds up to two
    # seconds to a run at random: one more program (waiting on a port that
    # never answers) keeps them up while the runs are measured.
    silent_port_file="$QUILLO_PEERS_DIR/silent-port"
    python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
open(sys.argv[1], "w").write(str(s.getsockname()[1])); time.sleep(3600)' "$silent_port_file" &
    silent_pid=$!
    while [ ! -s "$silent_port_file" ]; do sleep 0.1; done
    "$top/tests/run-under-wine.sh" "$quillo_exe" get "http://127.0.0.1:$(cat "$silent_port_file")/" \
        --timeout 3600 -o "Z:$kept/keeper.bin" >/dev/null 2>&1 &
    keeper_pid=$!
    sleep 2
    # Both write the body to a file in the same folder (wine sees / as Z:).
    for ((i = 0; i < rounds; i++)); do
        measure "$r/wine-http-quillo" "$top/tests/run-under-wine.sh" "$quillo_exe" get "$http/medium.bin" -o "Z:$kept/w.bin"
        measure "$r/wine-http-curl" curl -s -o "$kept/c.bin" "$http/medium.bin"
        measure "$r/wine-https-quillo" "$top/tests/run-under-wine.sh" "$quillo_exe" get --cacert "Z:$ca" \
            "$https/medium.bin" -o "Z:$kept/w.bin"
        measure "$r/wine-https-curl" curl -s --cacert "$ca" -o "$kept/c.bin" "$https/medium.bin"
        measure "$r/wine-ftp-quillo" "$top/tests/run-under-wine.sh" "$quillo_exe" get "$ftp/medium.bin" -o "Z:$kept/w.bin"
        measure "$r/wine-ftp-curl" curl -s -P 127.0.0.1 --disable-eprt -o "$kept/c.bin" "$ftp/medium.bin"
    done
    idle wine-http "$top/tests/run-under-wine.sh" "$quillo_exe" get "$http/medium.bin" -o "Z:$kept/w.bin"
    idle wine-https "$top/tests/run-under-wine.sh" "$quillo_exe" get --cacert "Z:$ca" "$https/medium.bin" -o "Z:$kept/w.bin"
    idle wine-ftp "$top/tests/run-under-wine.sh" "$quillo_exe" get "$ftp/medium.bin" -o "Z:$kept/w.bin"
    rm -f "$kept/w.bin" "$kept/c.bin"
    kill "$keeper_pid" "$silent_pid" 2>/dev/null
    wait "$keeper_pid" "$silent_pid" 2>/dev/null
    [ -z "${BENCH_VERBOSE:-}" ] || tail -n +1 "$r"/wine-*
fi

echo
echo "bench: results (median of $rounds runs; ratio = quillo / curl; idle = idle workers the module ended at its end)"
echo "bench: machine: $(nproc) processors ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)), kernel $(uname -sr)"
throughput() { awk -v s="$(column_median "$1" 1)" -v size="$2" 'BEGIN { printf "%.1f", size / s }'; }
cpu_per_gib() { awk -v s="$(column_median "$1" 2)" 'BEGIN { printf "%.3f", s }'; }
# per_transfer FILE COLUMN COUNT SCALE: the column's median over COUNT, times SCALE.
per_transfer() { awk -v s="$(column_median "$1" "$2")" -v n="$3" -v k="$4" 'BEGIN { printf "%.3f", s * k / n }'; }
row_pair() {  # TITLE UNIT NAME COLUMN COUNT SCALE
    report "$1" "$2" "$(per_transfer "$r/$3-quillo" "$4" "$5" "$6")" "$(per_transfer "$r/$3-curl" "$4" "$5" "$6")" \
        "$(idle_of "$3")"
}
if wants http-big; then
    report "HTTP 1 GiB download, throughput" "MiB/s" "$(throughput "$r/http-big-quillo" 1024)" "$(throughput "$r/http-big-curl" 1024)" "$(idle_of http-big)"
    report "HTTP 1 GiB download, CPU seconds per GiB" "s" "$(cpu_per_gib "$r/http-big-quillo")" "$(cpu_per_gib "$r/http-big-curl")" "$(idle_of http-big)"
fi
if wants many; then
    row_pair "1,000 sequential 1 KiB GETs, wall per transfer" "ms" seq 1 1000 1000
    row_pair "1,000 sequential 1 KiB GETs, CPU per transfer" "ms" seq 2 1000 1000
    row_pair "2,000 64 KiB GETs 100 at once, wall per transfer" "ms" par 1 2000 1000
    row_pair "2,000 64 KiB GETs 100 at once, CPU per transfer" "ms" par 2 2000 1000
    row_pair "2,000 64 KiB GETs 100 at once, peak memory per transfer" "KiB" par 3 100 1
    row_pair "1,000 1 KiB GETs at once, wall per transfer" "ms" all 1 1000 1000
    row_pair "1,000 1 KiB GETs at once, CPU per transfer" "ms" all 2 1000 1000
    row_pair "1,000 1 KiB GETs at once, peak memory per transfer" "KiB" all 3 1000 1
fi
if wants many-urls; then
    row_pair "20,000 1 KiB GETs in one process, peak memory" "MiB" urls 3 1024 1
    row_pair "20,000 1 KiB GETs in one process, wall per transfer" "ms" urls 1 20000 1000
fi
if wants https-big; then
    report "HTTPS 1 GiB download, throughput" "MiB/s" "$(throughput "$r/https-big-quillo" 1024)" "$(throughput "$r/https-big-curl" 1024)" "$(idle_of https-big)"
    report "HTTPS 1 GiB download, CPU seconds per GiB" "s" "$(cpu_per_gib "$r/https-big-quillo")" "$(cpu_per_gib "$r/https-big-curl")" "$(idle_of https-big)"
fi
if wants https-many; then
    row_pair "1,000 sequential 1 KiB HTTPS GETs, wall per transfer" "ms" https-seq 1 1000 1000
    row_pair "1,000 sequential 1 KiB HTTPS GETs, CPU per transfer" "ms" https-seq 2 1000 1000
fi
if wants http-small; then
    row_pair "HTTP 1 KiB GET, one process each, time per request" "ms" http-small 1 "$block" 1000
fi
if wants ftp-big; then
    report "FTP 1 GiB download, throughput" "MiB/s" "$(throughput "$r/ftp-big-quillo" 1024)" "$(throughput "$r/ftp-big-curl" 1024)" "$(idle_of ftp-big)"
    report "FTP 1 GiB download, CPU seconds per GiB" "s" "$(cpu_per_gib "$r/ftp-big-quillo")" "$(cpu_per_gib "$r/ftp-big-curl")" "$(idle_of ftp-big)"
fi
if wants ftp-put; then
    report "FTP 100 MiB STOR, throughput" "MiB/s" "$(throughput "$r/ftp-put-quillo" 100)" "$(throughput "$r/ftp-put-curl" 100)" "$(idle_of ftp-put)"
fi
if [ "$wine_runs" = yes ]; then
    report "win32 under wine: HTTP 256 MiB, time" "s" "$(column_median "$r/wine-http-quillo" 1)" "$(column_median "$r/wine-http-curl" 1)" \
        "$(idle_of wine-http)"
    report "win32 under wine: HTTPS 256 MiB, time" "s" "$(column_median "$r/wine-https-quillo" 1)" "$(column_median "$r/wine-https-curl" 1)" \
        "$(idle_of wine-https)"
    report "win32 under wine: FTP 256 MiB, time" "s" "$(column_median "$r/wine-ftp-quillo" 1)" "$(column_median "$r/wine-ftp-curl" 1)" \
        "$(idle_of wine-ftp)"
fi
