#!/bin/sh
# Checks what the built module shows to the outside: exactly the seven entry
# points, undecorated, and (win32) imports of exactly the DLLs it has always
# imported, kernel32 and msvcrt; the socket DLL and TLS's secur32 and
# crypt32 are bound at run time, never imported, so that a host that never
# uses them never has them loaded.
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
        KERNEL32.DLL | MSVCRT.DLL) ;;
        WSOCK32.DLL | WS2_32.DLL | SECUR32.DLL | CRYPT32.DLL)
            fail "imports $dll, which the module binds at run time only when it is first needed" ;;
        *) fail "imports $dll, which the module has never imported" ;;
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
