#!/bin/sh
# Builds the URL parser's fuzzer and runs it for a bounded time.
#
#   tests/fuzz/run-url-fuzzer.sh [SECONDS]      (default 60)
#
# Exits 0 when the run ends with no finding and nonzero on a finding or a
# failed build. A finding's input is kept as build/fuzz/url-fuzzer/crash-*
# (or leak-*, timeout-*, oom-*); replay it with build/fuzz/url_fuzzer FILE.
# Inputs that reach new code are kept in build/fuzz/url-fuzzer/corpus for
# later runs; the seeds in tests/fuzz/corpus are only read.
set -eu
seconds="${1:-60}"
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target url_fuzzer -j8

work="$root/build/fuzz/url-fuzzer"
mkdir -p "$work/corpus"
# Paths up to 4095 characters are valid; long inputs reach the field limits.
exec "$root/build/fuzz/url_fuzzer" -max_total_time="$seconds" -max_len=9000 -timeout=10 \
  -dict="$root/tests/fuzz/url.dict" -artifact_prefix="$work/" -print_final_stats=1 \
  "$work/corpus" "$root/tests/fuzz/corpus"
