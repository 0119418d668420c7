#!/usr/bin/env bash
# The tour: builds everything, packs a small sample tree into a self-extracting file with
# vezpack, runs that file into a fresh directory and compares the result with the source.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

build=${VEZ_DEMO_BUILD:-build}
echo "== building into $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target vezpack vezsfx >/dev/null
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
touch -d '2001-02-03 04:05:06' "$src/docs/guide.txt"
find "$src" | sed "s|^$work/||" | sort

echo "== packing it into demo.sfx"
(cd "$work" && "$vezpack" sfx -9 --comment "The vez demo archive." demo.sfx -C sample .)
"$vezpack" list "$work/demo.sfx"

echo "== running demo.sfx in a fresh directory"
mkdir "$work/out"
(cd "$work/out" && ../demo.sfx)

echo "== comparing"
diff -r "$src" "$work/out"
modes() { (cd "$1" && find . -type f -printf '%p %m %TY-%Tm-%Td %TH:%TM\n' | sort); }
if ! diff <(modes "$src") <(modes "$work/out"); then
    echo "modes or dates differ" >&2
    exit 1
fi
echo "contents, file modes and dates match: the demo worked"
