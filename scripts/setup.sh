#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need, where it is missing.
set -euo pipefail
# lld links the MS-DOS stub (with clang); dosbox runs it in the tests, and DOSBox-X (the
# "emulators" package under Node, below) with mtools' FAT images shows its dates and attributes.
# mingw-w64 cross-compiles the Windows stub, and wine (64-bit only: wine64 and the wine
# launcher, no i386 architecture needed) runs it in the tests, headless. musl-tools link the
# static POSIX stub against musl; file and readelf (binutils) check that it is static.
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libbenchmark-dev zlib1g-dev libdeflate-dev zip unzip gzip clang-tidy cppcheck
          lld dosbox mtools nodejs g++-mingw-w64-x86-64 wine64 wine musl-tools file binutils)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
# Some builds of nodejs bring npm, Debian's does not.
if ! command -v npm >/dev/null; then
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq npm
fi
# DOSBox-X built for Node, where the DOS tests look for it (tests/dos/dosbox_run.cpp).
emulators_dir=${VEZ_EMULATORS_DIR:-$HOME/.cache/vez/emulators}
if [ ! -f "$emulators_dir/node_modules/emulators/package.json" ]; then
    echo "installing: emulators (npm) into $emulators_dir"
    mkdir -p "$emulators_dir"
    npm install --prefix "$emulators_dir" --no-audit --no-fund --loglevel=error emulators@8.4.2
fi
