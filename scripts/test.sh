#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs every test twice:
#  1. the optimised build with the system's compiler, as it ships (on
#     Debian g++ and libstdc++, Linux's own calls);
#  2. clang on libc++ in portable mode (only the calls and constants macOS
#     has) under AddressSanitizer + UndefinedBehaviorSanitizer, the closest
#     this Debian machine comes to Apple's toolchain. GoogleTest is built
#     from Debian's sources there (cmake/gtest.cmake).
# Beside them, on Linux: the FreeBSD profile of the portable mode, built to
# a linked program with its tests compiled and its imports checked, and the
# demo once with GNU's tools in POSIX mode, which proves the bundled
# stand-in engine needs nothing GNU.
# The slow tests of real programs, races and failover run in the first
# build only (see tests/e2e): under the sanitizers they would only be slower.
# Written for bash 3.2 (the one macOS ships) and later.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
source scripts/env.sh
kestrel_keg_paths

jobs=$(kestrel_jobs)
started=$SECONDS
phase() { printf '==> %s (%d s in)\n' "$1" $((SECONDS - started)) >&2; }

# The ledger tests also run on a throw-away PostgreSQL server (started and
# stopped by ctest itself); here they may not be skipped.
phase "optimised build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_REQUIRE_POSTGRES=ON >/dev/null
ninja -C build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

# The demo on the build above, with GNU sed and the rest in POSIX mode
# where they are GNU's (a wrapper named sed first on PATH adds --posix).
phase "demo, POSIX tools"
posix_bin=$(mktemp -d)
trap 'rm -rf "$posix_bin"' EXIT
if gnu_sed=$(command -v sed) && "$gnu_sed" --posix -n p </dev/null >/dev/null 2>&1; then
  printf '#!/bin/sh\nexec %s --posix "$@"\n' "$gnu_sed" >"$posix_bin/sed"
  chmod +x "$posix_bin/sed"
fi
PATH="$posix_bin:$PATH" POSIXLY_CORRECT=1 bash scripts/demo.sh >/dev/null

cc=$(kestrel_first_program clang-19 clang)
cxx=$(kestrel_first_program clang++-19 clang++)
phase "portable $cxx + libc++ build, ASan + UBSan"
cmake -S . -B build-portable -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
  -DKESTREL_PORTABLE=ON -DKESTREL_SANITIZE=ON -DKESTREL_REQUIRE_POSTGRES=ON >/dev/null
ninja -C build-portable -j "$jobs"
(cd build-portable && ctest --output-on-failure -j "$jobs")

if [[ $(uname -s) == Linux ]]; then
  # Compiled, linked and checked only: its run-time differences from the
  # macOS profile (pipe2, O_PATH) are the Linux build's own paths, which
  # the first build runs. No debug information, to keep it quick.
  phase "portable FreeBSD profile: build and imports"
  cmake -S . -B build-freebsd -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
    -DKESTREL_PORTABLE=FreeBSD >/dev/null
  ninja -C build-freebsd -j "$jobs"
  (cd build-freebsd && ctest --output-on-failure -R '^portable_imports$')
fi
phase "done"
