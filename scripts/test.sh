#!/usr/bin/env bash
# The test command: installs what is missing, builds native, native-asan,
# native-tsan and win32, runs every build's tests (the win32 ones under
# wine, all of them with the real peers up), runs the fuzzers (the URL
# parser, the HTTP response reader as the client and as the FTP proxy path
# use it) for a while each, and ends with the summary of all test runs.
# Nonzero on any failure.
#
#   scripts/test.sh
#
# QUILLO_PRESETS (default "native native-asan native-tsan win32") narrows the
# builds, QUILLO_FUZZ_SECONDS (default 120, 0 skips all fuzzing) bounds the
# URL fuzzer, QUILLO_HTTP_FUZZ_SECONDS (default 60, 0 skips them) each of the
# three response fuzzers and the FTP reply fuzzer.
# Compiler warnings fail the build here (set QUILLO_WARNINGS_AS_ERRORS=0 to
# only see them).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 1

read -r -a presets <<<"${QUILLO_PRESETS:-native native-asan native-tsan win32}"
fuzz_seconds=${QUILLO_FUZZ_SECONDS:-120}
http_fuzz_seconds=${QUILLO_HTTP_FUZZ_SECONDS:-60}
jobs=$(nproc)
failures=()
declare -A build_failed=()
summaries=()
passed_total=0 failed_total=0 tests_total=0

step() { printf '\n=== %s\n' "$*"; }
# A step that is no ctest run (a build, the fuzzer) counts as one test in the
# totals, so that the closing line shows its failure too.
fail_step() {
    failures+=("$1")
    failed_total=$((failed_total + 1))
    tests_total=$((tests_total + 1))
}

step setup
bash scripts/setup.sh </dev/null || { echo "test: setup failed"; exit 1; }

warnings_as_errors=ON
[ "${QUILLO_WARNINGS_AS_ERRORS:-1}" = 0 ] && warnings_as_errors=OFF

for preset in "${presets[@]}"; do
    step "build $preset"
    if ! cmake --preset "$preset" -DCMAKE_COMPILE_WARNING_AS_ERROR=$warnings_as_errors </dev/null ||
       ! cmake --build --preset "$preset" -j"$jobs" </dev/null; then
        fail_step "build $preset"
        build_failed[$preset]=1
    fi
done

# A fuzzer's bounded run. libFuzzer prints a line per new input; its whole
# output goes to a file and only the closing lines (more on a finding) to
# the log.
run_fuzzer() {
    local target=$1 seconds=$2 what=$3
    step "fuzz $what for $seconds seconds"
    mkdir -p build
    local fuzz_log=build/${target//_/-}-fuzzer.log
    if timeout $((seconds + 900)) bash tests/fuzz/run-fuzzer.sh "$target" "$seconds" </dev/null >"$fuzz_log" 2>&1; then
        tail -n 8 "$fuzz_log"
    else
        tail -n 80 "$fuzz_log"
        fail_step "fuzz $target"
    fi
    echo "(whole fuzzer output: $fuzz_log)"
}

if [ -f tests/fuzz/run-fuzzer.sh ] && [ "$fuzz_seconds" != 0 ]; then
    run_fuzzer url "$fuzz_seconds" "the URL parser"
    if [ "$http_fuzz_seconds" != 0 ]; then
        run_fuzzer http_response "$http_fuzz_seconds" "the HTTP response reader"
        run_fuzzer proxy_head "$http_fuzz_seconds" "the HTTP response reader on the FTP proxy path"
        run_fuzzer connect_answer "$http_fuzz_seconds" "the HTTP response reader on a proxy's answer to CONNECT"
        run_fuzzer ftp_reply "$http_fuzz_seconds" "the FTP reply reader"
    fi
fi

for preset in "${presets[@]}"; do
    [ -z "${build_failed[$preset]:-}" ] || continue
    step "test $preset"
    log="build/$preset/ctest.log"
    ctest --preset "$preset" </dev/null 2>&1 | tee "$log"
    ctest_status=${PIPESTATUS[0]}
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    if [ -z "$line" ]; then
        summaries+=("$preset: no test summary")
        fail_step "tests $preset"
        continue
    fi
    summaries+=("$preset: $line")
    [ "$ctest_status" = 0 ] || failures+=("tests $preset")
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    failed_total=$((failed_total + failed))
    tests_total=$((tests_total + total))
    passed_total=$((passed_total + total - failed))
done

step summary
printf '%s\n' "${summaries[@]}"
status=0
if [ ${#failures[@]} -gt 0 ]; then
    echo "FAILED: ${failures[*]}"
    status=1
fi
percent=0
[ "$tests_total" -gt 0 ] && percent=$((passed_total * 100 / tests_total))
[ "$tests_total" -gt 0 ] || status=1
echo "${percent}% tests passed, ${failed_total} tests failed out of ${tests_total}"
exit "$status"
