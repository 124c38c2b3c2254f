#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs every test twice: once on the
# optimised build and once under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs="$(nproc)"
# The ledger tests also run on a throw-away PostgreSQL server (started and
# stopped by ctest itself); here they may not be skipped.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_REQUIRE_POSTGRES=ON >/dev/null
ninja -C build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTREL_SANITIZE=ON \
  -DKESTREL_REQUIRE_POSTGRES=ON >/dev/null
ninja -C build-asan -j "$jobs"
(cd build-asan && ctest --output-on-failure -j "$jobs")
