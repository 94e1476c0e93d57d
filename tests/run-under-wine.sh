#!/bin/sh
# Runs a win32 program under wine with a prefix of the build's own, so that
# nothing outside the build folder is read or changed. Works as root and with
# no standard input or display (CI).
set -eu
exe="$1"; shift
dir=$(cd "$(dirname "$exe")" && pwd)
export WINEPREFIX="${WINEPREFIX:-$dir/wineprefix}"
export WINEDEBUG=-all
# No Mono or Gecko: their installers would ask for a download.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

# The first start makes the prefix. Doing it apart, once and under a lock,
# keeps two runs from building it at the same time, and a half-made prefix
# (a run killed half-way) from being taken for a ready one.
if [ ! -f "$WINEPREFIX/.quillo-ready" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    exec 9>"$WINEPREFIX.lock"
    flock 9
    if [ ! -f "$WINEPREFIX/.quillo-ready" ]; then
        rm -rf "$WINEPREFIX"
        wineboot -i </dev/null >/dev/null 2>&1 || true
        wineserver -w
        [ -f "$WINEPREFIX/system.reg" ] || { echo "run-under-wine: wineboot made no prefix in $WINEPREFIX" >&2; exit 1; }
        touch "$WINEPREFIX/.quillo-ready"
    fi
    flock -u 9
    exec 9>&-
fi

cd "$dir"
exec wine "$(basename "$exe")" "$@"
