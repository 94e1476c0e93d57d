#!/usr/bin/env bash
# Builds one of the fuzzers and runs it for a bounded time.
#
#   tests/fuzz/run-fuzzer.sh TARGET [SECONDS [LIBFUZZER-OPTION...]]   (default 60)
#
# TARGET is url (the URL parser), http_response (the HTTP response reader
# as the HTTP client uses it), proxy_head (the same reader as the FTP
# download through a proxy uses it), connect_answer (the proxy's answer to
# the CONNECT of an https tunnel, read by the same reader) or ftp_reply. Options after SECONDS go to libFuzzer
# as they are, e.g. -fork=8 for a long run on several cores.
#
# Exits 0 when the run ends with no finding and nonzero on a finding or a
# failed build. A finding's input is kept as build/fuzz/TARGET-fuzzer/crash-*
# (or leak-*, timeout-*, oom-*), the target's name with "-" for "_"; replay
# it with build/fuzz/TARGET_fuzzer FILE. Inputs that reach new code are kept
# in build/fuzz/TARGET-fuzzer/corpus for later runs; the seeds in tests/fuzz
# are only read.
set -eu
usage() { echo "usage: $0 url|http_response|proxy_head|connect_answer|ftp_reply [SECONDS [LIBFUZZER-OPTION...]]" >&2; exit 2; }
[ $# -ge 1 ] || usage
target=$1
shift
seconds="${1:-60}"
[ $# -eq 0 ] || shift
case "$seconds" in
  ''|*[!0-9]*) usage ;;
esac

root=$(cd "$(dirname "$0")/../.." && pwd)
# Each target's seeds, dictionary and longest input. Paths up to 4095
# characters are valid URLs, and long ones reach the field limits. The two
# response targets share their seeds; their inputs go past the buffers
# (32768 and 4096 bytes) through the filler the input layout has, so they
# need not be much longer than the proxy path's buffer.
case "$target" in
  url) seeds=corpus dict=url.dict max_len=9000 ;;
  http_response|proxy_head|connect_answer) seeds=corpus-http dict=http.dict max_len=9000 ;;
  # Replies up to the reader's 65,536-byte bound and past it; the reader
  # loads the Winsock shim from beside itself.
  ftp_reply) seeds=corpus-ftp dict= max_len=70000 extra=quillo-wsock32 ;;
  *) usage ;;
esac

cd "$root"
cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target "${target}_fuzzer" ${extra:-} -j8

work="$root/build/fuzz/$(echo "$target" | tr _ -)-fuzzer"
mkdir -p "$work/corpus"
dict_option=()
[ -z "$dict" ] || dict_option=(-dict="$root/tests/fuzz/$dict")
exec "$root/build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
  "${dict_option[@]}" -artifact_prefix="$work/" -print_final_stats=1 "$@" \
  "$work/corpus" "$root/tests/fuzz/$seeds"
