#!/usr/bin/env bash
# 200 transfers from nginx on transfer objects of one factory, 50 at a time,
# every file checked by SHA-256 and every completion delivered on the main
# thread by the factory's Idle; then a mix in which some fail.
. "$(dirname "$0")/common.sh"

www="$QUILLO_PEERS_DIR/www"
mkdir -p "$www"
urls=()
for i in $(seq 1 200); do
    # Sizes around the receive buffer and a few larger ones.
    make_file "$www/file$i.bin" $(( (i * 7919) % 200000 + (i % 3) * 32767 ))
done
peers_start_nginx "$www" || exit 1
http="http://127.0.0.1:$QUILLO_HTTP_PORT"
for i in $(seq 1 200); do urls+=("$http/file$i.bin"); done

out="$T/out"
mkdir -p "$out"
status=0
quillo get --parallel 50 --report-delivery -O "$out" "${urls[@]}" || status=$?
check "200 transfers end with status 0" [ "$status" = 0 ]
bad=0
for i in $(seq 1 200); do same_bytes "$www/file$i.bin" "$out/file$i.bin" || bad=$((bad + 1)); done
check "200 files by SHA-256 ($bad differ)" [ "$bad" = 0 ]
check "200 completions on the main thread" grep -qF "delivery: 200 on the main thread, 0 on other threads" "$T/stderr"

# Failures among successes: the summary names each and counts them; the
# exit code is the first failure's.
rm -rf "$out" && mkdir -p "$out"
closed=$(peers_free_ports 1)
status=0
quillo get --parallel 3 -O "$out" "$http/file1.bin" "$http/none.bin" "http://127.0.0.1:$closed/x" "$http/file2.bin" || status=$?
check "mixed: exit code of the first failure" [ "$status" = 8 ]
check "mixed: 404 named" grep -qF "quillo: $http/none.bin: 127.0.0.1:$QUILLO_HTTP_PORT: the server refused: HTTP/1.1 404 Not Found (0x80041045)" "$T/stderr"
check "mixed: refused named" grep -qF "quillo: http://127.0.0.1:$closed/x: 127.0.0.1:$closed: connection refused (0x80041032)" "$T/stderr"
check "mixed: summary" grep -qF "quillo: 2 of 4 transfers failed" "$T/stderr"
check "mixed: the good ones kept" same_bytes "$www/file2.bin" "$out/file2.bin"

# Two URLs with the same last segment are kept apart.
rm -rf "$out" && mkdir -p "$out"
quillo get -O "$out" "$http/file3.bin" "$http/file3.bin?again"
check "same name twice: both kept" same_bytes "$www/file3.bin" "$out/file3.bin.1"

finish
