#!/usr/bin/env bash
# The main job: installs what is missing, builds the native build when
# needed, and runs the module through a host.
#
#   scripts/run.sh [URL]
#
# With the quillo command built (cli/), it runs that with the arguments given.
# Until then it lists the classes and interfaces the module offers, loading
# libquillo.so the way a host does.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/setup.sh </dev/null >&2
[ -f build/native/CMakeCache.txt ] || cmake --preset native >&2
cmake --build --preset native -j"$(nproc)" >&2

if [ -x build/native/quillo ]; then
    exec build/native/quillo "$@"
fi
build/native/quillo-classes
if [ $# -gt 0 ]; then
    echo "run: fetching $1 needs the quillo command, which this version does not build yet" >&2
    exit 1
fi
