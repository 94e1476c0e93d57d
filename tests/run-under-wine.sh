#!/bin/sh
# Runs a win32 test binary under wine with a prefix of the build's own.
exe="$1"; shift
dir=$(cd "$(dirname "$exe")" && pwd)
export WINEPREFIX="${WINEPREFIX:-$dir/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
cd "$dir" && exec wine "$(basename "$exe")" "$@"
