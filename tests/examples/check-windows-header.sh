#!/bin/sh
# The public header compiles beside <windows.h>, after it and before it,
# with the mingw compiler and every warning an error: a Windows host
# includes both. The source (windows_header.cpp) names what a host names;
# it is built into an exe, not run. Skipped (status 77) without
# i686-w64-mingw32-g++.
# Usage: check-windows-header.sh SOURCE_DIR
set -eu
cd "$1"
command -v i686-w64-mingw32-g++ >/dev/null || { echo "no i686-w64-mingw32-g++: skipped"; exit 77; }
out=$(mktemp -d "${TMPDIR:-/tmp}/quillo-windows-header.XXXXXX")
trap 'rm -rf "$out"' EXIT
for order in windows-first header-first; do
    define=
    [ "$order" = header-first ] && define=-DQUILLO_HEADER_FIRST
    set -- i686-w64-mingw32-g++ -Wall -Wextra -Werror $define -I include \
        tests/examples/windows_header.cpp -static -o "$out/$order.exe"
    echo "$*"
    "$@"
done
echo "check-windows-header: both orders built"
