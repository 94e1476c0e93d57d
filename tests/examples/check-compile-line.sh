#!/bin/sh
# The example host builds with nothing but the public header and the
# compiler: g++ -I include examples/minimal_host.cpp -ldl natively, and
# i686-w64-mingw32-g++ -I include examples/minimal_host.cpp for Windows (the
# test is skipped, status 77, when that compiler is not installed).
# Usage: check-compile-line.sh SOURCE_DIR native|win32
set -eu
cd "$1"
out=$(mktemp -d "${TMPDIR:-/tmp}/quillo-compile-line.XXXXXX")
trap 'rm -rf "$out"' EXIT
case "$2" in
native) set -- g++ -I include examples/minimal_host.cpp -ldl -o "$out/minimal_host" ;;
win32)
    command -v i686-w64-mingw32-g++ >/dev/null || { echo "no i686-w64-mingw32-g++: skipped"; exit 77; }
    set -- i686-w64-mingw32-g++ -I include examples/minimal_host.cpp -o "$out/minimal_host.exe"
    ;;
*) echo "check-compile-line: unknown build $2" >&2; exit 2 ;;
esac
echo "$*"
"$@"
echo "check-compile-line: built"
