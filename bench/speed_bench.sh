#!/usr/bin/env bash
# Speed against the peers, from one run: medians of several runs each, as ratios ours / peer.
#
#   bench/speed_bench.sh [--runs N] [--crc-mb M] [--no-build] [--smoke] [--build-dir DIR]
#                        [CORPUS_DIR] [BUILD_DIR]
#
# - in-process decode of every corpus file from memory, each decoder checking its output with a
#   CRC-32: our decoder's small and fast paths (the entries of a vezpack -9 archive, read through
#   the stub's platform seam over its in-memory host) against zlib's inflate (zlib -9) and
#   libdeflate's decompressor (libdeflate -12) on the same files (bench/speed_bench.cpp);
# - CRC-32, both of our paths, against zlib's crc32 (and libdeflate's) on an M MB buffer and on
#   as much fed through one window-sized chunk (bench/speed_bench.cpp);
# - the wall time of extracting the corpus into a fresh directory with our self-extracting file
#   (vezpack sfx -9) against unzipsfx (a zip -9 -r payload; run with -qq), tar xzf (gzip -9)
#   and the uncompressed tar xf floor; and of testing it (ours -t, unzipsfx -tqq).
#
# The rounds are interleaved (every contender once per round, each round starting with the
# next one) after one warm-up round, which also checks that every extraction reproduces the
# corpus. Ratios are ours / peer: above 1 is faster in MB/s and GB/s rows, below 1 is faster
# (or smaller) in seconds and % rows. The machine's other load shows in the figures (the load
# average is printed); compare within one run.
#
# CORPUS_DIR defaults to $VEZ_CORPUS or /tmp/vez-corpus and is made there with
# shared/bench/make_corpus.sh when missing. BUILD_DIR (default build; or --build-dir DIR) is
# configured and vezsfx, vezpack and speed_bench are built in it, unless --no-build.
# --runs N: timed rounds (default 5; 3N for the short CRC-32 rows). --crc-mb M: default 64.
# --smoke: a copy of the repository's src/ as the corpus (CORPUS_DIR is not used), one round,
# 4 MB of CRC: a check that every part runs.
set -euo pipefail
export LC_ALL=C

runs=5
build_dir=
crc_mb=64
build_it=1
smoke=0
while [ $# -gt 0 ]; do
    case "$1" in
        --runs) runs=$2; shift 2 ;;
        --crc-mb) crc_mb=$2; shift 2 ;;
        --no-build) build_it=0; shift ;;
        --smoke) smoke=1; runs=1; crc_mb=4; shift ;;
        --build-dir) build_dir=$2; shift 2 ;;
        -h|--help) sed -n '2,28p' "$0"; exit 0 ;;
        -*) echo "unknown option: $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
[ $# -le 2 ] || { echo "usage: $0 [--runs N] [--crc-mb M] [--no-build] [--smoke] [--build-dir DIR] [CORPUS_DIR] [BUILD_DIR]" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd -P)
build=$(realpath -m "${2:-${build_dir:-$root/build}}")

if [ "$build_it" = 1 ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target vezsfx vezpack speed_bench >/dev/null
fi
stub=$build/src/vezsfx
vezpack=$build/tools/vezpack/vezpack
speed_bench=$build/bench/speed_bench
for f in "$stub" "$vezpack" "$speed_bench"; do
    [ -x "$f" ] || { echo "missing $f (build it, or leave out --no-build)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vez-speed.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ "$smoke" = 1 ]; then
    corpus=$work/corpus
    mkdir "$corpus"
    cp -r "$root/src" "$corpus/"
else
    corpus=$(realpath -m "${1:-${VEZ_CORPUS:-/tmp/vez-corpus}}")
    if [ ! -d "$corpus" ] || [ -z "$(ls -A "$corpus")" ]; then
        maker=${VEZ_MAKE_CORPUS:-$root/../shared/bench/make_corpus.sh}
        echo "making the corpus in $corpus with $maker" >&2
        "$maker" "$corpus" >&2
    fi
fi
files=$(find "$corpus" -type f | wc -l)
bytes=$(find "$corpus" -type f -printf '%s\n' | awk '{s += $1} END {printf "%d", s}')

# The peers' programs; a missing one leaves its rows out.
have() { command -v "$1" >/dev/null 2>&1; }
unzipsfx=$(command -v unzipsfx || true)

echo "packing the corpus: vezpack sfx -9, zip -9 -r + unzipsfx, tar | gzip -9, tar" >&2
# vezpack beside the others: the packing is not measured.
"$vezpack" sfx -q -9 --stub "$stub" "$work/vez.sfx" -C "$corpus" . &
vezpack_job=$!
if [ -n "$unzipsfx" ] && have zip; then
    (cd "$corpus" && zip -q -9 -r "$work/corpus.zip" .)
    cat "$unzipsfx" "$work/corpus.zip" > "$work/zip.sfx"
    zip -q -A "$work/zip.sfx"
    chmod +x "$work/zip.sfx"
    rm "$work/corpus.zip"
fi
tar -C "$corpus" -cf "$work/corpus.tar" .
gzip -9 -c "$work/corpus.tar" > "$work/corpus.tar.gz"
wait "$vezpack_job" || { echo "vezpack failed" >&2; exit 1; }

# The contenders of the wall-time rows: a name and a command run in a fresh, empty directory.
names=(ours-extract ours-test tar targz)
declare -A run_of=(
    [ours-extract]="$work/vez.sfx"
    [ours-test]="$work/vez.sfx -t"
    [tar]="tar xf $work/corpus.tar"
    [targz]="tar xzf $work/corpus.tar.gz"
)
if [ -e "$work/zip.sfx" ]; then
    names+=(zip-extract zip-test)
    run_of[zip-extract]="$work/zip.sfx -qq"
    run_of[zip-test]="$work/zip.sfx -tqq"
fi
declare -A seconds

echo "extracting and testing: 1 warm-up round and $runs timed" >&2
for ((round = 0; round <= runs; round++)); do
    for ((i = 0; i < ${#names[@]}; i++)); do
        name=${names[(i + round) % ${#names[@]}]}  # each round starts with the next contender
        dir=$work/out
        rm -rf "$dir"
        mkdir "$dir"
        start=$EPOCHREALTIME
        status=0
        (cd "$dir" && ${run_of[$name]} >/dev/null 2>"$work/stderr") || status=$?
        end=$EPOCHREALTIME
        if [ "$status" != 0 ]; then
            echo "$name: exit status $status" >&2
            cat "$work/stderr" >&2
            exit 1
        fi
        if [ "$round" = 0 ] && [ "${name%-test}" = "$name" ] && ! diff -r "$corpus" "$dir" >/dev/null; then
            echo "$name: the extracted tree differs from the corpus" >&2
            exit 1
        fi
        if [ "$round" -gt 0 ]; then
            seconds[$name]+="$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.4f", b - a}') "
        fi
    done
done
rm -rf "$work/out"

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
rows=$work/rows
: > "$rows"
time_row() {  # MEASURE OURS PEER
    local ours peer
    ours=$(echo "${seconds[$2]}" | median)
    peer=$(echo "${seconds[$3]}" | median)
    awk -v m="$1" -v o="$ours" -v p="$peer" 'BEGIN {printf "%s\t%.3f\t%.3f\t%.2f\n", m, o, p, o / p}' >> "$rows"
}
if [ -e "$work/zip.sfx" ]; then
    time_row "extract corpus, s: vez sfx vs unzipsfx -qq" ours-extract zip-extract
fi
time_row "extract corpus, s: vez sfx vs tar xzf" ours-extract targz
time_row "extract corpus, s: vez sfx vs tar xf (uncompressed floor)" ours-extract tar
if [ -e "$work/zip.sfx" ]; then
    time_row "test corpus, s: vez sfx -t vs unzipsfx -tqq" ours-test zip-test
fi

echo "decoding in process and CRC-32" >&2
"$speed_bench" decode "$runs" "$work/vez.sfx" "$corpus" >> "$rows"
"$speed_bench" crc "$((runs * 3))" "$crc_mb" >> "$rows"  # short: three times the rounds

echo "corpus: $corpus ($files files, $bytes bytes); medians of $runs runs (CRC-32: $((runs * 3))); $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "ratio = ours / peer: above 1 is faster in MB/s and GB/s rows; below 1 is faster or smaller in s and % rows"
awk -F '\t' '
    {m[NR] = $1; o[NR] = $2; p[NR] = $3; r[NR] = $4; if (length($1) > w) w = length($1)}
    END {
        printf "| %-*s | %10s | %10s | %6s |\n", w, "measure", "ours", "peer", "ratio"
        dash = sprintf("%*s", w, ""); gsub(/ /, "-", dash)
        printf "|-%s-|-----------:|-----------:|-------:|\n", dash
        for (i = 1; i <= NR; i++) printf "| %-*s | %10s | %10s | %6s |\n", w, m[i], o[i], p[i], r[i]
    }' "$rows"
