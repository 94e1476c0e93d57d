#!/bin/sh
# Builds the URL parser's fuzzer and runs it for a bounded time.
#
#   tests/fuzz/run-url-fuzzer.sh [SECONDS]      (default 60)
#
# The same as tests/fuzz/run-fuzzer.sh url SECONDS: a finding's input is
# kept as build/fuzz/url-fuzzer/crash-* (or leak-*, timeout-*, oom-*);
# replay it with build/fuzz/url_fuzzer FILE.
set -eu
seconds="${1:-60}"
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac
exec "$(dirname "$0")/run-fuzzer.sh" url "$seconds"
