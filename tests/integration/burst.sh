#!/usr/bin/env bash
# Bursts of connections at a small threaded server with a listen backlog of
# 5: 120 files of varied sizes, 30 transfers at a time, ten rounds. The
# backlog overflows, so connections wait for SYN retries and heads meet a
# server that is slow to accept; each request head must still go out in one
# write and every file arrive whole.
. "$(dirname "$0")/common.sh"

files="$QUILLO_PEERS_DIR/files"
record="$QUILLO_PEERS_DIR/heads"
mkdir -p "$files" "$record"
for i in $(seq 1 120); do
    # From empty to past several receive buffers, odd and even.
    size=$(( (i * 7919) % 150000 + (i % 4) * 32768 + i % 2 ))
    [ "$i" = 1 ] && size=0
    make_file "$files/b$i.bin" "$size"
done
port=$(peers_free_ports 1)
peers_spawn "$T/burst.log" python3 "$TOP_DIR/tests/servers/hostile_http.py" "$port" \
    --backlog 5 --docroot "$files" --record "$record"
peers_wait burst "$port" "$T/burst.log" || exit 1
urls=()
for i in $(seq 1 120); do urls+=("http://127.0.0.1:$port/files/b$i.bin"); done

for round in $(seq 1 10); do
    out="$T/round$round"
    mkdir -p "$out"
    status=0
    quillo get --parallel 30 -O "$out" "${urls[@]}" || status=$?
    bad=0
    for i in $(seq 1 120); do same_bytes "$files/b$i.bin" "$out/b$i.bin" || bad=$((bad + 1)); done
    check "round $round: 120 files, exit $status, $bad differ" test "$status" = 0 -a "$bad" = 0
    rm -rf "$out"
done
heads=$(wc -l <"$record/heads.log")
split=$(grep -vc ' segments=1$' "$record/heads.log")
check "1200 request heads, each in one TCP segment ($heads heads, $split in more)" test "$heads" = 1200 -a "$split" = 0

finish
