#!/usr/bin/env bash
# Benchmarks of the quillo command against curl on 127.0.0.1 (measured, never
# pass/fail):
#
#   bench/bench.sh [PATH/TO/quillo]    (default: build/native/quillo)
#
# - HTTP: a 1 GiB download from nginx (throughput, CPU seconds per GiB) and
#   500 sequential GETs of a 1 KiB file (time per request, one process each);
# - FTP from vsftpd in active mode: a 1 GiB download against
#   curl -P 127.0.0.1 --disable-eprt, and a 100 MiB STOR against curl -T
#   (active mode too, so that both do the same exchange).
# The runs of both programs are interleaved, each figure is the median of
# BENCH_ROUNDS (default 3), and the ratio is quillo's over curl's.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
quillo=${1:-$top/build/native/quillo}
rounds=${BENCH_ROUNDS:-3}
requests=${BENCH_REQUESTS:-500}
[ -x "$quillo" ] || { echo "bench: no quillo command at $quillo (build the native preset first)" >&2; exit 1; }
command -v curl >/dev/null || { echo "bench: curl is needed" >&2; exit 1; }
# shellcheck source=../tests/servers/lib.sh
. "$top/tests/servers/lib.sh"

peers_begin
files="$QUILLO_PEERS_DIR/files"
mkdir -p "$files"
echo "bench: making the files (1 GiB, 100 MiB, 1 KiB)"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$files/big.bin"
head -c 1024 /dev/urandom >"$files/small.bin"
head -c $((100 * 1024 * 1024)) /dev/urandom >"$QUILLO_PEERS_DIR/upload.bin"
peers_start_nginx "$files" || exit 1
peers_start_vsftpd "$files" || exit 1
http="http://127.0.0.1:$QUILLO_HTTP_PORT"
ftp="ftp://127.0.0.1:$QUILLO_FTP_PORT"

# measure OUTFILE COMMAND...: appends "wall user+sys" seconds of one run
# (wall time from the shell's clock in microseconds, CPU time from time(1)).
measure() {
    local out="$1" line start end; shift
    start=$EPOCHREALTIME
    line=$(/usr/bin/time -f 'time %x %U %S' "$@" 2>&1 >/dev/null | grep '^time ' | tail -n 1)
    end=$EPOCHREALTIME
    set -- $line
    [ "${2:-1}" = 0 ] || echo "bench: a run failed (status ${2:-?}): $(basename "$out")" >&2
    awk -v a="$start" -v b="$end" -v u="${3:-0}" -v s="${4:-0}" 'BEGIN { printf "%.6f %.4f\n", b - a, u + s }' >>"$out"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_median() { awk -v c="$2" '{ print $c }' "$1" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
report() {  # report TITLE UNIT QUILLO CURL
    printf '%-44s quillo %10s %-8s curl %10s %-8s ratio %s\n' "$1" "$3" "$2" "$4" "$2" "$(ratio "$3" "$4")"
}

r="$QUILLO_PEERS_DIR/results"
mkdir -p "$r"
gib=1.0

echo "bench: HTTP 1 GiB, $rounds rounds"
for ((i = 0; i < rounds; i++)); do
    measure "$r/http-big-quillo" "$quillo" get "$http/big.bin" -o /dev/null
    measure "$r/http-big-curl" curl -s -o /dev/null "$http/big.bin"
done

echo "bench: HTTP $requests sequential GETs of 1 KiB"
block=$((requests / 5))
# COUNT runs of a command one after another, in one measured shell.
sequence='n=$1; shift; for ((k = 0; k < n; k++)); do "$@" >/dev/null 2>&1 || exit 1; done'
for ((i = 0; i < 5; i++)); do
    measure "$r/http-small-quillo" bash -c "$sequence" sequence "$block" "$quillo" get "$http/small.bin" -o /dev/null
    measure "$r/http-small-curl" bash -c "$sequence" sequence "$block" curl -s -o /dev/null "$http/small.bin"
done

echo "bench: FTP 1 GiB download (active mode), $rounds rounds"
for ((i = 0; i < rounds; i++)); do
    measure "$r/ftp-big-quillo" "$quillo" get "$ftp/big.bin" -o /dev/null
    measure "$r/ftp-big-curl" curl -s -P 127.0.0.1 --disable-eprt -o /dev/null "$ftp/big.bin"
done

echo "bench: FTP 100 MiB STOR (active mode), $rounds rounds"
for ((i = 0; i < rounds; i++)); do
    measure "$r/ftp-put-quillo" "$quillo" put "$ftp/upload/" "$QUILLO_PEERS_DIR/upload.bin" --as "q$i.bin"
    measure "$r/ftp-put-curl" curl -s -P 127.0.0.1 --disable-eprt -T "$QUILLO_PEERS_DIR/upload.bin" "$ftp/upload/c$i.bin"
    cmp -s "$QUILLO_PEERS_DIR/upload.bin" "$QUILLO_FTP_UPLOAD/q$i.bin" || echo "bench: quillo's upload $i differs"
    rm -f "$QUILLO_FTP_UPLOAD/q$i.bin" "$QUILLO_FTP_UPLOAD/c$i.bin"
done

echo
echo "bench: results (median of $rounds runs, of 5 blocks for the 1 KiB GETs; ratio = quillo / curl; $(nproc) processors)"
throughput() { awk -v s="$(column_median "$1" 1)" -v size="$2" 'BEGIN { printf "%.1f", size / s }'; }
cpu_per_gib() { awk -v s="$(column_median "$1" 2)" -v g="$gib" 'BEGIN { printf "%.3f", s / g }'; }
per_request() { awk -v s="$(column_median "$1" 1)" -v n="$block" 'BEGIN { printf "%.2f", s * 1000 / n }'; }
report "HTTP 1 GiB download, throughput" "MiB/s" "$(throughput "$r/http-big-quillo" 1024)" "$(throughput "$r/http-big-curl" 1024)"
report "HTTP 1 GiB download, CPU seconds per GiB" "s" "$(cpu_per_gib "$r/http-big-quillo")" "$(cpu_per_gib "$r/http-big-curl")"
report "HTTP 1 KiB GET, time per request" "ms" "$(per_request "$r/http-small-quillo")" "$(per_request "$r/http-small-curl")"
report "FTP 1 GiB download, throughput" "MiB/s" "$(throughput "$r/ftp-big-quillo" 1024)" "$(throughput "$r/ftp-big-curl" 1024)"
report "FTP 1 GiB download, CPU seconds per GiB" "s" "$(cpu_per_gib "$r/ftp-big-quillo")" "$(cpu_per_gib "$r/ftp-big-curl")"
report "FTP 100 MiB STOR, throughput" "MiB/s" "$(throughput "$r/ftp-put-quillo" 100)" "$(throughput "$r/ftp-put-curl" 100)"
