#!/usr/bin/env bash
# How packing and extraction grow with the number of entries: trees of many tiny files packed
# and extracted by our tools and, in the same run, by zip / unzipsfx and tar.
#
#   bench/scale_bench.sh [--sizes "10000 100000 1000000"] [--rounds R] [--big] [--smoke]
#                        [--no-build] [--build-dir DIR] [--work DIR] [--keep-trees]
#
# Each size N is a tree of N files of 1 to 100 bytes, 1000 to a directory (N/1000
# directories), made once under the work directory (default /tmp/vez-scale) and kept there
# with --keep-trees for the next run. It is packed with vezpack sfx (level 6), zip -r (level 6;
# unzipsfx in front, offsets fixed with zip -A) and tar cf, each reading the tree from the
# cache (it is read once before), and each archive is extracted into
# a fresh directory (console output to /dev/null; unzipsfx and our stub print a line per file).
# Extraction runs in R rounds (default 3), the three tools in a rotated order each round so
# that each takes each place once; before every extraction the last one is removed, everything
# written is synced, and (as root) the caches are dropped and the archive read back in, so
# every run starts from the same state. The table gives the medians of the rounds.
# Every extraction is checked: its file count, and with --smoke its contents (diff -r).
# The table gives the wall time, the CPU time (user + system), each per file too, and the peak
# resident memory (/usr/bin/time -f '%e %M %U %S') of each step, each archive's size, the ratios of our
# extraction to the peers' in wall and in CPU time, and each tool's time per file against its
# time per file on the smallest tree.
# --big adds a tree of three files of 1.5 GiB (4.5 GiB in all, stored: -0 for both packers)
# when the work directory's file system has room for it eight times over.
# --smoke: one tree of 200 files, one round, everything checked; a test that every part runs
# (status 77, skipped, when a peer or tool is missing).
set -euo pipefail
export LC_ALL=C

sizes="10000 100000 1000000"
rounds=3
big=0
smoke=0
build_it=1
build_dir=
work=${TMPDIR:-/tmp}/vez-scale
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
        --sizes) sizes=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --big) big=1; shift ;;
        --smoke) smoke=1; sizes=200; rounds=1; shift ;;
        --no-build) build_it=0; shift ;;
        --build-dir) build_dir=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --keep-trees) keep=1; shift ;;
        -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
        *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
    esac
done
root=$(cd "$(dirname "$0")/.." && pwd -P)
build=$(realpath -m "${build_dir:-$root/build}")
if [ "$build_it" = 1 ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target vezsfx vezpack >/dev/null
fi
stub=$build/src/vezsfx
vezpack=$build/tools/vezpack/vezpack
for f in "$stub" "$vezpack"; do
    [ -x "$f" ] || { echo "missing $f (build it, or leave out --no-build)" >&2; exit 2; }
done
# A missing peer or tool ends the run; the smoke run then counts as skipped (status 77).
missing=2
[ "$smoke" = 1 ] && missing=77
for tool in zip unzipsfx tar python3; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit $missing; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time" >&2; exit $missing; }
unzipsfx=$(command -v unzipsfx)

[ "$smoke" = 1 ] && work=$(mktemp -d "${TMPDIR:-/tmp}/vez-scale-smoke.XXXXXX")
mkdir -p "$work"
work=$(cd "$work" && pwd -P)
runs=$work/runs
finished=()  # this run's extractions and trees, moved aside for removal at the end
cleanup() {
    rm -rf "$runs" "${finished[@]}"
    if [ "$smoke" = 1 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

# make_tree N DIR: N files of 1 to 100 pseudo-random bytes, 1000 to a directory (fewer trees
# of fewer files: one directory). Made in a temporary directory, renamed when complete.
make_tree() {
    local n=$1 dir=$2
    [ -d "$dir" ] && return 0
    rm -rf "$dir.part"
    python3 - "$n" "$dir.part" <<'EOF'
import os, random, sys
n, top = int(sys.argv[1]), sys.argv[2]
per = min(n, 1000)
rng = random.Random(n)
letters = b"abcdefghijklmnopqrstuvwxyz0123456789 \n"
for i in range(n):
    d = os.path.join(top, "d%04d" % (i // per))
    if i % per == 0:
        os.makedirs(d)
    with open(os.path.join(d, "f%04d.txt" % (i % per)), "wb") as f:
        f.write(bytes(rng.choice(letters) for _ in range(rng.randint(1, 100))))
EOF
    mv "$dir.part" "$dir"
}

make_big_tree() {
    local dir=$1
    [ -d "$dir" ] && return 0
    rm -rf "$dir.part"
    mkdir -p "$dir.part"
    for i in 1 2 3; do head -c 1536M /dev/urandom > "$dir.part/big$i.bin"; done
    mv "$dir.part" "$dir"
}

rows=()
# measure STEP TOOL FILES DIR COMMAND...: runs the command in DIR, output to /dev/null, and
# records its wall time, CPU time and peak memory in last_wall, last_cpu and last_rss.
measure() {
    local step=$1 tool=$2 files=$3 dir=$4
    shift 4
    (cd "$dir" && /usr/bin/time -o "$runs/time" -f "%e %M %U %S" "$@" </dev/null >/dev/null 2>"$runs/errors") || {
        echo "$step with $tool failed:" >&2
        cat "$runs/errors" "$runs/time" >&2
        exit 1
    }
    local user system
    read -r last_wall last_rss user system < <(tail -n 1 "$runs/time")
    last_cpu=$(awk -v u="$user" -v s="$system" 'BEGIN {printf "%.2f", u + s}')
    echo "  $step with $tool, $files files: $last_wall s ($last_cpu s of CPU), $last_rss KiB" >&2
}

# median VALUES...: the middle value (the mean of the two middle ones for an even count).
median() {
    printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
        if (NR % 2) printf "%s", v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# settle ARCHIVE: nothing left to write back, and (as root, not in the smoke run) the caches
# dropped and the archive read back in, as a user's archive that was just copied would be.
settle() {
    sync
    if [ "$smoke" = 0 ] && [ -w /proc/sys/vm/drop_caches ]; then
        echo 3 > /proc/sys/vm/drop_caches
        cat "$1" > /dev/null
    fi
}

# check TREE DIR FILES: the extraction in DIR has the tree's files (and, with --smoke, the same
# contents).
check() {
    local tree=$1 dir=$2 files=$3 got
    got=$(find "$dir" -type f | wc -l)
    [ "$got" = "$files" ] || { echo "extraction in $dir gave $got files, not $files" >&2; exit 1; }
    if [ "$smoke" = 1 ]; then diff -r "$tree" "$dir" >/dev/null || { echo "$dir differs from $tree" >&2; exit 1; }; fi
}

# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }

declare -A ratio_tar ratio_unzipsfx per_file
run_size() {
    local label=$1 tree=$2 level=$3 files
    files=$(find "$tree" -type f | wc -l)
    rm -rf "$runs"
    mkdir -p "$runs"
    # Every packer reads the tree from the cache: the first one does not pay for reading it in.
    (cd "$tree" && tar cf - . | cat > /dev/null)
    measure pack vezpack "$files" "$tree" "$vezpack" sfx -q "$level" --stub "$stub" "$runs/t.sfx" .
    rows+=("pack vezpack $files $last_wall $last_cpu $last_rss $(stat -c %s "$runs/t.sfx")")
    measure pack zip "$files" "$tree" zip -q -r "$level" "$runs/t.zip" .
    zip_row="pack zip $files $last_wall $last_cpu $last_rss"
    # zip -A fixes the offsets for the stub in front; it refuses archives with a Zip64 end
    # record (over 65535 entries), which unzipsfx then reads with its offsets corrected itself.
    cat "$unzipsfx" "$runs/t.zip" > "$runs/t.zsfx"
    if ! zip -q -A "$runs/t.zsfx" >/dev/null 2>&1; then cat "$unzipsfx" "$runs/t.zip" > "$runs/t.zsfx"; fi
    rm "$runs/t.zip"
    chmod +x "$runs/t.zsfx"
    rows+=("$zip_row $(stat -c %s "$runs/t.zsfx")")
    measure pack tar "$files" "$tree" tar cf "$runs/t.tar" .
    rows+=("pack tar $files $last_wall $last_cpu $last_rss $(stat -c %s "$runs/t.tar")")
    # Round r runs the tools from place r on, so that over three rounds each goes first,
    # second and third once.
    local tools=(vezsfx unzipsfx tar) r k tool archive
    local -A walls cpus rsses
    for ((r = 0; r < rounds; r++)); do
        for ((k = 0; k < 3; k++)); do
            tool=${tools[(r + k) % 3]}
            case $tool in
                vezsfx) archive=$runs/t.sfx ;;
                unzipsfx) archive=$runs/t.zsfx ;;
                tar) archive=$runs/t.tar ;;
            esac
            mkdir "$runs/x"
            settle "$archive"
            if [ "$tool" = tar ]; then
                measure extract tar "$files" "$runs/x" tar xf "$archive"
            else
                measure extract "$tool" "$files" "$runs/x" "$archive"
            fi
            walls[$tool]+=" $last_wall"
            cpus[$tool]+=" $last_cpu"
            rsses[$tool]+=" $last_rss"
            check "$tree" "$runs/x" "$files"
            rm -rf "$runs/x"
        done
    done
    local -A wall cpu
    for tool in "${tools[@]}"; do
        # shellcheck disable=SC2086  # the lists are words
        wall[$tool]=$(median ${walls[$tool]})
        # shellcheck disable=SC2086
        cpu[$tool]=$(median ${cpus[$tool]})
        # shellcheck disable=SC2086
        rows+=("extract $tool $files ${wall[$tool]} ${cpu[$tool]} $(median ${rsses[$tool]}) -")
        per_file[$label,$tool]=$(awk -v w="${wall[$tool]}" -v f="$files" 'BEGIN {printf "%.3f", w * 1e6 / f}')
    done
    ratio_unzipsfx[$label]="$(ratio "${wall[vezsfx]}" "${wall[unzipsfx]}") $(ratio "${cpu[vezsfx]}" "${cpu[unzipsfx]}")"
    ratio_tar[$label]="$(ratio "${wall[vezsfx]}" "${wall[tar]}") $(ratio "${cpu[vezsfx]}" "${cpu[tar]}")"
    # The archives are removed after the table.
    mv "$runs" "$work/done.$$.$label"
    finished+=("$work/done.$$.$label")
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) processors; $rounds round(s)"
labels=()
for n in $sizes; do
    make_tree "$n" "$work/tree-$n"
    run_size "$n" "$work/tree-$n" -6
    labels+=("$n")
    if [ "$keep" = 0 ] && [ "$smoke" = 0 ]; then
        mv "$work/tree-$n" "$work/done.$$.tree-$n"
        finished+=("$work/done.$$.tree-$n")
    fi
done
if [ "$big" = 1 ]; then
    need=$((8 * 4608 * 1024))  # KiB: the tree, three archives and three extractions, and room
    have=$(df -Pk "$work" | awk 'NR == 2 {print $4}')
    if [ "$have" -lt "$need" ]; then
        echo "--big: $((have / 1024 / 1024)) GiB free in $work, $((need / 1024 / 1024)) GiB needed; left out" >&2
    else
        make_big_tree "$work/tree-big"
        run_size big "$work/tree-big" -0
        labels+=(big)
        if [ "$keep" = 0 ]; then
            mv "$work/tree-big" "$work/done.$$.tree-big"
            finished+=("$work/done.$$.tree-big")
        fi
    fi
fi

printf '\n%-8s %-9s %8s %9s %10s %9s %10s %12s %14s\n' step tool files "wall s" "us/file" "cpu s" "us/file" \
    "peak KiB" "archive bytes"
for row in "${rows[@]}"; do
    read -r step tool files wall cpu rss bytes <<< "$row"
    printf '%-8s %-9s %8s %9s %10s %9s %10s %12s %14s\n' "$step" "$tool" "$files" "$wall" \
        "$(awk -v w="$wall" -v f="$files" 'BEGIN {printf "%.1f", w * 1e6 / f}')" "$cpu" \
        "$(awk -v w="$cpu" -v f="$files" 'BEGIN {printf "%.1f", w * 1e6 / f}')" "$rss" "$bytes"
done
# CPU time (user + system) is what the machine's other load disturbs least.
printf '\nextraction, ours / peer (below 1: ours faster)\n%-8s %10s %10s %10s %10s\n' tree "unzipsfx" "(cpu)" \
    "tar xf" "(cpu)"
for label in "${labels[@]}"; do
    read -r uw uc <<< "${ratio_unzipsfx[$label]}"
    read -r tw tc <<< "${ratio_tar[$label]}"
    printf '%-8s %10s %10s %10s %10s\n' "$label" "$uw" "$uc" "$tw" "$tc"
done
# Time per file against the smallest tree's (1.00: the same cost per file at every size).
[ "${#labels[@]}" -gt 0 ] && [ "${labels[0]}" != big ] || exit 0
printf '\nextraction, wall time per file against the first tree (%s)\n%-8s %10s %10s %10s\n' \
    "${labels[0]}" tree vezsfx unzipsfx tar
for label in "${labels[@]}"; do
    [ "$label" = big ] && continue
    line=$(printf '%-8s' "$label")
    for tool in vezsfx unzipsfx tar; do
        line+=$(printf ' %10s' "$(ratio "${per_file[$label,$tool]}" "${per_file[${labels[0]},$tool]}")")
    done
    echo "$line"
done
