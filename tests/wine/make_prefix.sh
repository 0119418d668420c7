#!/usr/bin/env bash
# The wine prefix of a test run (the CTest fixture wine_prefix). "make_prefix.sh PREFIX" makes
# it afresh: the first start of wine in a new prefix takes several seconds, every later one
# about a second. "make_prefix.sh --stop PREFIX" ends the prefix's wine server at the end of
# the run. Without wine there is nothing to do; the tests then skip.
set -euo pipefail
stop=false
if [ "${1:-}" = "--stop" ]; then stop=true; shift; fi
prefix=$1
command -v wine >/dev/null || { echo "wine is not installed: the wine tests skip"; exit 0; }
export WINEDEBUG=-all WINEPREFIX="$prefix" WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY
if $stop; then
    [ -d "$prefix" ] && wineserver -k 2>/dev/null || true
    exit 0
fi
[ -d "$prefix" ] && { wineserver -k 2>/dev/null || true; }
rm -rf "$prefix"
mkdir -p "$(dirname "$prefix")"
timeout -s KILL 300 wine wineboot -i
