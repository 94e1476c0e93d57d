#!/bin/sh
# Every program of the win32 build (tests, tools) must run on a bare Windows:
# it may import Windows' own DLLs only, never the compiler's run-time
# (libgcc, libstdc++, winpthread), which is linked in statically. The module
# itself has its own, stricter check of what it imports and exports.
# Usage: check-win32-imports.sh OUTPUT_FOLDER
set -eu
dir="$1"
allowed=" kernel32.dll user32.dll msvcrt.dll ws2_32.dll wsock32.dll advapi32.dll "
status=0 checked=0
for f in "$dir"/*.exe; do
    [ -f "$f" ] || continue
    checked=$((checked + 1))
    for dll in $(i686-w64-mingw32-objdump -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]'); do
        case "$allowed" in
            *" $dll "*) ;;
            *) echo "$(basename "$f") imports $dll"; status=1 ;;
        esac
    done
done
[ "$checked" -gt 0 ] || { echo "no program in $dir"; exit 1; }
[ "$status" = 0 ] && echo "$checked programs import Windows' own DLLs only"
exit "$status"
