#!/bin/sh
# Checks what the built module shows to the outside: exactly the seven entry
# points, undecorated, and (win32) imports of Windows' own DLLs only; the
# socket DLL is bound at run time, never imported.
# Usage: check-exports.sh MODULE-FILE native|win32
set -eu
module="$1"
build="$2"
expected="DllCanUnloadNow
DllGetClassForm
DllGetClassInfo
DllGetClassObject
DllGetInterface
QuilloConfigure
QuilloConfigureTransfer
QuilloSetTrace"

fail() { echo "check-exports: $*" >&2; exit 1; }
[ -f "$module" ] || fail "no module at $module"

case "$build" in
native)
    exports=$(nm -D --defined-only "$module" | awk '{print $NF}' | sort)
    ;;
win32)
    dump=$(i686-w64-mingw32-objdump -p "$module")
    exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)
    imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr 'a-z' 'A-Z' | sort)
    [ -n "$imports" ] || fail "no import table found"
    for dll in $imports; do
        case "$dll" in
        KERNEL32.DLL | MSVCRT.DLL | USER32.DLL) ;;
        *) fail "imports $dll, which is not one of Windows' own DLLs the module may use" ;;
        esac
    done
    ;;
*) fail "unknown build $build" ;;
esac

if [ "$exports" != "$expected" ]; then
    echo "expected exports:" >&2; echo "$expected" >&2
    echo "found:" >&2; echo "$exports" >&2
    fail "exports differ"
fi
echo "check-exports: $module exports exactly the seven entry points"
