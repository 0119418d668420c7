#!/usr/bin/env bash
# Runs the libFuzzer targets (fuzz/) under AddressSanitizer and UBSan for a bounded time each,
# all targets at once, on a corpus kept in the build directory and grown from seeds that our
# writer makes. Fails when a target finds a crash; the input is left in BUILD/fuzz/crashes
# (turn it into a regression fixture: tests/fuzz/<target>/<name>).
#   scripts/fuzz.sh [BUILD_DIR] [SECONDS_PER_TARGET]     defaults: build-fuzz 600
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-600}
targets=(reader extract decoder)

if [ ! -x "$build/fuzz/fuzz_reader" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
          -DCMAKE_C_COMPILER=clang -DVEZ_FUZZ=ON -DVEZ_SANITIZE=ON -DVEZ_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target vez_make_seeds "${targets[@]/#/fuzz_}"

work="$build/fuzz"
rm -rf "$work/seeds"
"$work/vez_make_seeds" "$work/seeds"
mkdir -p "$work/crashes"

pids=()
for t in "${targets[@]}"; do
    mkdir -p "$work/corpus/$t"
    # Regression fixtures join the corpus, so the search starts from every known hard case.
    corpora=("$work/corpus/$t" "$work/seeds/$t")
    [ -d "tests/fuzz/$t" ] && corpora+=("tests/fuzz/$t")
    "$work/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=4096 \
        -artifact_prefix="$work/crashes/$t-" "${corpora[@]}" > "$work/$t.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    if ! wait "${pids[$i]}"; then
        failed=1
        echo "fuzz_$t FAILED:"
        grep -E "ERROR|SUMMARY|Test unit written" "$work/$t.log" || tail -20 "$work/$t.log"
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
    echo "fuzz_$t: ${runs:-?} executions in ${seconds} s"
done
exit $failed
