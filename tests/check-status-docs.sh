#!/bin/sh
# Every status code of the public header is explained in the host author's
# guide: each name defined in include/quillo/ as a StatusCode constant must
# appear in docs/hosts.md, and so must its value. Names the missing ones.
# Usage: check-status-docs.sh SOURCE_DIR
set -eu
cd "$1"
guide=docs/hosts.md
[ -f "$guide" ] || { echo "check-status-docs: no $guide" >&2; exit 1; }
codes=$(sed -n 's/^[[:space:]]*constexpr StatusCode \([A-Za-z0-9_]*\) = \([0-9A-Fa-fx]*\)u\{0,1\};.*/\1 \2/p' include/quillo/*.h)
[ -n "$codes" ] || { echo "check-status-docs: no status codes found in include/quillo/" >&2; exit 1; }
missing=""
count=0
while read -r name value; do
    count=$((count + 1))
    grep -qw -- "$name" "$guide" || missing="$missing $name"
    grep -qiw -- "$value" "$guide" || missing="$missing $value($name)"
done <<CODES
$codes
CODES
if [ -n "$missing" ]; then
    echo "check-status-docs: $guide lacks:$missing" >&2
    exit 1
fi
echo "check-status-docs: all $count status codes of include/quillo/ are in $guide"
