#!/bin/sh
# Runs a win32 program under wine with a prefix of the build's own, so that
# nothing outside the build folder is read or changed. Works as root and with
# no standard input or display (CI).
set -eu
exe="$1"; shift
#   tests/run-under-wine.sh PROGRAM.exe ARGS...
#   tests/run-under-wine.sh PROGRAM.exe --hold-server | --end-server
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

# --hold-server: a wineserver for the prefix that stays until --end-server.
# One that ends on its own when it has been idle for a moment can take a
# program that starts at that very moment down with it ("wine client
# error: recvmsg: Connection reset by peer"), which a script running many
# short programs one after another meets now and then.
# The program is run once there with no terminal, so that wine's own
# background processes, which stay as long as the server does, hold none of
# a later run's terminal open.
cd "$dir"
case "${1:-}" in
--hold-server)
    wineserver -p
    exec wine "$(basename "$exe")" --version </dev/null >/dev/null 2>&1
    ;;
--end-server) exec wineserver -k ;;
esac

# The program itself runs in the caller's folder, as it would be started
# there (quillo -O writes into it); wine finds it by its whole path.
cd "$OLDPWD"
exec wine "$dir/$(basename "$exe")" "$@"
