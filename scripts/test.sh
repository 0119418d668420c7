#!/usr/bin/env bash
# Builds everything and runs every test: a release build with g++, a clang build, and an
# AddressSanitizer + UndefinedBehaviorSanitizer build, each through CTest. Its trees are build
# and build-asan (scripts/demo.sh keeps to build-demo). As root, the release tests include
# the Debian package: made with cpack, installed with dpkg -i, used and removed again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

echo "== g++ release build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== clang build with the sanitizers, and its tests"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_C_COMPILER=clang -DVEZ_SANITIZE=ON -DVEZ_FUZZ=ON -DVEZ_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== static analysis: clang-tidy and cppcheck"
scripts/analyze.sh build

echo "== fuzzing: 30 seconds for each target"
scripts/fuzz.sh build-asan 30
