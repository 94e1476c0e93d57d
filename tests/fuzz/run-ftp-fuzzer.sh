#!/bin/sh
# Builds the FTP reply reader's fuzzer and runs it for a bounded time.
#
#   tests/fuzz/run-ftp-fuzzer.sh [SECONDS]      (default 60)
#
# Exits 0 when the run ends with no finding and nonzero on a finding or a
# failed build. A finding's input is kept as build/fuzz/ftp-fuzzer/crash-*
# (or leak-*, timeout-*, oom-*); replay it with build/fuzz/ftp_reply_fuzzer
# FILE. Inputs that reach new code are kept in build/fuzz/ftp-fuzzer/corpus
# for later runs; the seeds in tests/fuzz/corpus-ftp are only read.
set -eu
seconds="${1:-60}"
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
cmake --preset fuzz >/dev/null
# The fuzzer loads the Winsock shim from beside itself; both are built here.
cmake --build build/fuzz --target ftp_reply_fuzzer quillo-wsock32 -j8

work="$root/build/fuzz/ftp-fuzzer"
mkdir -p "$work/corpus"
# Just above FtpReplyLimit, so that replies can reach and pass the limit;
# most inputs stay far smaller.
exec "$root/build/fuzz/ftp_reply_fuzzer" -max_total_time="$seconds" -max_len=70000 -len_control=100 \
  -timeout=10 -artifact_prefix="$work/" -print_final_stats=1 \
  "$work/corpus" "$root/tests/fuzz/corpus-ftp"
