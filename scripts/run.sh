#!/usr/bin/env bash
# The main job: installs what is missing, builds the native build when
# needed, and fetches through the module with the quillo command.
#
#   scripts/run.sh            serves a sample file on 127.0.0.1 (python3's
#                             http.server on a scratch folder), fetches it with
#                             `quillo get` and checks its SHA-256
#   scripts/run.sh URL [OPTIONS...]
#                             `quillo get URL [OPTIONS...]`: the body goes to
#                             standard output unless OPTIONS say -o FILE
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/setup.sh </dev/null >&2
[ -f build/native/CMakeCache.txt ] || cmake --preset native >&2
cmake --build --preset native -j"$(nproc)" >&2
quillo="$top/build/native/quillo"

if [ $# -gt 0 ]; then
    exec "$quillo" get "$@"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillo-run.XXXXXX")
server=""
cleanup() {
    if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/www"
# A sample larger than the module's 32 KiB receive buffer, with an odd size.
head -c 1048583 /dev/urandom >"$scratch/www/sample.bin"
port=$(python3 tests/servers/free_ports.py 1)
python3 -m http.server --bind 127.0.0.1 --directory "$scratch/www" "$port" >"$scratch/server.log" 2>&1 &
server=$!
for ((i = 0; i < 100; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
done

url="http://127.0.0.1:$port/sample.bin"
echo "run: fetching $url through the module"
status=0
"$quillo" get "$url" -o "$scratch/fetched.bin" || status=$?
if [ "$status" != 0 ]; then
    echo "run: quillo get failed with exit status $status"
    exit 1
fi
want=$(sha256sum "$scratch/www/sample.bin" | cut -d' ' -f1)
got=$(sha256sum "$scratch/fetched.bin" | cut -d' ' -f1)
if [ "$want" = "$got" ]; then
    echo "run: OK: $(stat -c %s "$scratch/fetched.bin") bytes, SHA-256 $got matches the file served"
else
    echo "run: MISMATCH: served SHA-256 $want, fetched $got"
    exit 1
fi
