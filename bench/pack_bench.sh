#!/usr/bin/env bash
# Packs a corpus with vezpack at every level, on one thread (-j 1) and on every processor (the
# default -j), and in the same run with zip -6, zip -9 and tar | gzip -9, and prints a table of
# sizes and times.
#
#   bench/pack_bench.sh [--levels "0 1 ... 9"] [--jobs "1 default"] [--verify] CORPUS_DIR [BUILD_DIR]
#
# CORPUS_DIR is made by shared/bench/make_corpus.sh [--small] DIR. BUILD_DIR (default build)
# is configured and vezpack built in it. Times are wall-clock seconds (user + system CPU in
# brackets) of one run each; the machine's other load shows in them, so compare within a run.
# --verify decodes and checks every archive made (vezpack test) after timing it.
set -euo pipefail
export LC_ALL=C

levels="0 1 2 3 4 5 6 7 8 9"
jobs="1 default"
verify=0
while [ $# -gt 0 ]; do
    case "$1" in
        --levels) levels=$2; shift 2 ;;
        --verify) verify=1; shift ;;
        --jobs) jobs=$2; shift 2 ;;
        -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
        *) break ;;
    esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--levels \"...\"] [--jobs \"...\"] [--verify] CORPUS_DIR [BUILD_DIR]" >&2; exit 2; }
corpus=$(cd "$1" && pwd -P) || { echo "no corpus at $1 (make it with shared/bench/make_corpus.sh)" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd -P)
build=$(realpath -m "${2:-$root/build}")

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vezpack >/dev/null
vezpack=$build/tools/vezpack/vezpack

work=$(mktemp -d "${TMPDIR:-/tmp}/vez-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

input=$(find "$corpus" -type f -printf '%s\n' | awk '{s += $1} END {printf "%d", s}')
files=$(find "$corpus" -type f | wc -l)
rows=()

# measure NAME OUTPUT COMMAND...: runs the command in the corpus, records size and times.
measure() {
    local name=$1 output=$2
    shift 2
    rm -f "$output"
    (cd "$corpus" && /usr/bin/time -o "$work/time" -f "%e %U %S" "$@" >/dev/null)
    local size
    size=$(stat -c %s "$output")
    read -r wall user sys < "$work/time"
    rows+=("$name $size $wall $(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.2f", u + s}')")
}

for level in $levels; do
    for j in $jobs; do
        if [ "$j" = default ]; then jswitch=(); else jswitch=(-j "$j"); fi
        measure "vezpack -$level -j $j" "$work/l$level.vez" "$vezpack" create -q "-$level" "${jswitch[@]}" "$work/l$level.vez" .
        if [ "$verify" = 1 ]; then "$vezpack" test -q "$work/l$level.vez"; fi
        rm -f "$work/l$level.vez"
    done
done
measure "zip -6 -r" "$work/z6.zip" zip -q -6 -r "$work/z6.zip" .
measure "zip -9 -r" "$work/z9.zip" zip -q -9 -r "$work/z9.zip" .
measure "tar | gzip -9" "$work/t.tgz" sh -c "tar cf - . | gzip -9 > '$work/t.tgz'"

zip9=$(printf '%s\n' "${rows[@]}" | awk '$1 == "zip" && $2 == "-9" {print $4}')
echo "corpus: $corpus ($files files, $input bytes), $(nproc) processors"
printf '%-22s %12s %8s %9s %9s %10s\n' method bytes "% input" "vs zip-9" "wall s" "cpu s"
for row in "${rows[@]}"; do
    echo "$row"
done | awk -v input="$input" -v zip9="$zip9" '{
    n = NF; size = $(n - 2); wall = $(n - 1); cpu = $n; name = $1
    for (i = 2; i <= n - 3; i++) name = name " " $i
    printf "%-22s %12d %7.2f%% %+8.2f%% %9.2f %10.2f\n", name, size, 100 * size / input, 100 * (size - zip9) / zip9, wall, cpu
}'
