#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs every test twice:
#  1. the optimised g++ build, as it ships (libstdc++, Linux's own calls);
#  2. clang-19 on libc++ in portable mode (only the calls macOS and the BSDs
#     have) under AddressSanitizer + UndefinedBehaviorSanitizer, the
#     closest this Debian machine comes to Apple's toolchain. GoogleTest is
#     built from Debian's sources there (cmake/gtest.cmake).
# The slow tests of real programs, races and failover run in the first
# build only (see tests/e2e): under the sanitizers they would only be slower.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs="$(nproc)"
started=$SECONDS
phase() { printf '==> %s (%d s in)\n' "$1" $((SECONDS - started)) >&2; }

# The ledger tests also run on a throw-away PostgreSQL server (started and
# stopped by ctest itself); here they may not be skipped.
phase "optimised g++ build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_REQUIRE_POSTGRES=ON >/dev/null
ninja -C build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

phase "portable clang + libc++ build, ASan + UBSan"
cmake -S . -B build-portable -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
  -DKESTREL_PORTABLE=ON -DKESTREL_SANITIZE=ON -DKESTREL_REQUIRE_POSTGRES=ON >/dev/null
ninja -C build-portable -j "$jobs"
(cd build-portable && ctest --output-on-failure -j "$jobs")
phase "done"
