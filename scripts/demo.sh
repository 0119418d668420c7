#!/usr/bin/env bash
# The tour: builds everything, packs a small sample tree into a self-extracting file with
# vezpack, runs that file into a fresh directory and compares the result with the source.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# Its own build tree: scripts/test.sh builds into build and build-asan, and neither run
# reconfigures or rebuilds the other's.
build=${VEZ_DEMO_BUILD:-build-demo}
echo "== building into $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target vezpack >/dev/null
vezpack=$PWD/$build/tools/vezpack/vezpack

work=$(mktemp -d "${TMPDIR:-/tmp}/vez-demo.XXXXXX")
cleanup() { chmod -R u+w "$work" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

echo "== making a sample tree in $work/sample"
src=$work/sample
mkdir -p "$src/docs/notes" "$src/bin" "$src/empty dir"
for i in $(seq 1 200); do echo "line $i of the guide: the quick brown fox jumps over the lazy dog"; done > "$src/docs/guide.txt"
printf 'remember the milk\n' > "$src/docs/notes/todo.txt"
head -c 100000 /dev/urandom > "$src/bin/random.bin"
seq 1 20000 > "$src/bin/numbers.txt"
: > "$src/empty.txt"
printf 'do not edit\n' > "$src/read-only.txt"
chmod 444 "$src/read-only.txt"
printf '#!/bin/sh\necho "installed from $(pwd)"\n' > "$src/install.sh"
chmod 755 "$src/install.sh"
printf 'private\n' > "$src/bin/private.key"
chmod 600 "$src/bin/private.key"
touch -d '2001-02-03 04:05:06.789' "$src/docs/guide.txt"
touch -d '1970-01-02 03:04:05 UTC' "$src/docs/notes/todo.txt"
touch -d '2200-01-01 00:00:00 UTC' "$src/bin/numbers.txt"
find "$src" | sed "s|^$work/||" | sort

echo "== packing it into demo.sfx in Tokyo (TZ=Asia/Tokyo)"
(cd "$work" && TZ=Asia/Tokyo "$vezpack" sfx -9 --comment "The vez demo archive." demo.sfx -C sample .)
"$vezpack" list "$work/demo.sfx"
file "$work/demo.sfx" 2>/dev/null || true

echo "== running demo.sfx in a fresh directory in New York (TZ=America/New_York)"
mkdir "$work/out"
(cd "$work/out" && TZ=America/New_York ../demo.sfx)
echo "== running the extracted install script"
(cd "$work/out" && ./install.sh)

echo "== comparing"
diff -r "$src" "$work/out"
# Permission bits and modification times to the nanosecond, in UTC.
modes() { (cd "$1" && TZ=UTC find . -type f -printf '%p %m %TY-%Tm-%Td %TT\n' | sort); }
if ! diff <(modes "$src") <(modes "$work/out"); then
    echo "modes or dates differ" >&2
    exit 1
fi
modes "$work/out" | grep -E 'install.sh|todo.txt|numbers.txt|guide.txt'
echo "contents, file modes and times (exact, across time zones) match: the demo worked"
