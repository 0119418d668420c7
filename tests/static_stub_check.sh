#!/usr/bin/env bash
# Checks that the stub is one static program: no program interpreter (PT_INTERP) and no
# dynamic section in its program headers, "statically linked" by file(1) where it is
# installed, and below LIMIT bytes.
#   static_stub_check.sh PROGRAM LIMIT
set -euo pipefail
program=$1
limit=$2
headers=$(readelf -lW "$program")
echo "$headers" | grep -E '^ +(LOAD|INTERP|DYNAMIC)' || true
if echo "$headers" | grep -qE '^ +(INTERP|DYNAMIC) '; then
    echo "FAIL: $program has a program interpreter or a dynamic section" >&2
    exit 1
fi
if ! echo "$headers" | grep -qE '^ +LOAD '; then
    echo "FAIL: $program has no loadable segment" >&2
    exit 1
fi
if command -v file >/dev/null; then
    description=$(file -b "$program")
    echo "$description"
    case $description in
        *"statically linked"*) ;;
        *) echo "FAIL: file(1) does not call $program statically linked" >&2; exit 1 ;;
    esac
fi
size=$(stat -c %s "$program")
echo "$size bytes"
if [ "$size" -ge "$limit" ]; then
    echo "FAIL: $program is $size bytes, not below $limit" >&2
    exit 1
fi
