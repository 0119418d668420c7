#!/usr/bin/env bash
# Static analysis of the stub (src/) and the tools (tools/): clang-tidy with the checks chosen
# in .clang-tidy, and cppcheck. Fails on any finding.
#   scripts/analyze.sh [BUILD_DIR]   (a configured build; its compile_commands.json is used)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json: configure $build first"; exit 1; }

echo "== clang-tidy over src/ and tools/"
# Every translation unit of src/ and tools/ that the build compiles.
run-clang-tidy -quiet -j "$(nproc)" -p "$build" "$PWD/(src|tools)/" > "$build/clang-tidy.log" 2>&1 || true
if grep -E "(warning|error):" "$build/clang-tidy.log"; then
    echo "clang-tidy found the problems above"
    exit 1
fi

echo "== cppcheck over src/ and tools/"
# containerOutOfBounds in the two code builders and the parse's length costs: cppcheck 2.10
# takes std::array<T, MAX + 1> and <T, MAX + 2> for an array of MAX elements.
cppcheck --quiet --enable=warning,performance,portability --std=c++20 --language=c++ --inline-suppr \
    --error-exitcode=1 -I src -I tools/vezlib \
    --suppress=containerOutOfBounds:tools/vezlib/prefix_codes.cpp \
    --suppress=containerOutOfBounds:tools/vezlib/reference_decoder.cpp \
    --suppress=containerOutOfBounds:tools/vezlib/optimal_parser.cpp \
    src tools
echo "analysis clean"
