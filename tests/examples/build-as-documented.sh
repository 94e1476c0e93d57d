#!/bin/sh
# Builds the example host with exactly the line docs/hosts.md gives for the
# build (the one ending in "# Linux" or "# Windows"), run as a host author
# would run it: in a folder holding nothing but include/ and
# examples/minimal_host.cpp. The program it makes (minimal_host, or
# minimal_host.exe for Windows) is left in OUT_DIR.
# Usage: build-as-documented.sh SOURCE_DIR native|win32 OUT_DIR
set -eu
source_dir=$1 build=$2 out=$3
case "$build" in
native) compiler=g++ comment='# Linux' program=minimal_host ;;
win32) compiler=i686-w64-mingw32-g++ comment='# Windows' program=minimal_host.exe ;;
*) echo "build-as-documented: unknown build $build" >&2; exit 2 ;;
esac
# The guide's indented command lines for the example, by their comment.
line=$(sed -n "s|^    \($compiler .*examples/minimal_host\.cpp.*[^ ]\)  *$comment\$|\1|p" "$source_dir/docs/hosts.md")
if [ -z "$line" ] || [ "$(printf '%s\n' "$line" | wc -l)" != 1 ]; then
    echo "build-as-documented: docs/hosts.md has no one '$compiler ... $comment' line for the example" >&2
    exit 1
fi
rm -rf "$out"
mkdir -p "$out/examples"
cp -R "$source_dir/include" "$out/include"
cp "$source_dir/examples/minimal_host.cpp" "$out/examples/"
cd "$out"
echo "$line"
# Words as the shell splits them, with no file name expansion.
set -f
# shellcheck disable=SC2086
$line
[ -f "$program" ] || { echo "build-as-documented: the line made no $program" >&2; exit 1; }
