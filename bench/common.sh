# Shared set-up for the shell benchmarks: a Release build of kestrel-agent
# (KESTREL_BENCH_PORTABLE=1: the portable build, clang and libc++;
# KESTREL_BENCH_AGENT=<path>: that binary instead of a build) and a
# throw-away HOME/PATH. Source it; it defines $AGENT, $SANDBOX, $BIN.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KESTREL_BENCH_DEPS=1 bash "$ROOT/scripts/deps.sh"
if [[ -n "${KESTREL_BENCH_AGENT:-}" ]]; then
  # A binary built elsewhere (another build directory or checkout), as is.
  RELEASE=""
elif [[ "${KESTREL_BENCH_PORTABLE:-}" == 1 ]]; then
  # The code macOS and the BSDs take, built with clang and libc++ as there.
  RELEASE="$ROOT/build-release-portable"
  CC=clang-19 CXX=clang++-19 cmake -S "$ROOT" -B "$RELEASE" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKESTREL_TESTS=OFF -DKESTREL_PORTABLE=ON -DCMAKE_CXX_FLAGS=-stdlib=libc++ >/dev/null
else
  RELEASE="$ROOT/build-release"
  cmake -S "$ROOT" -B "$RELEASE" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTREL_TESTS=OFF >/dev/null
fi
if [[ -n "$RELEASE" ]]; then
  ninja -C "$RELEASE" kestrel-agent >/dev/null
  AGENT="$RELEASE/modules/agent/kestrel-agent"
else
  AGENT="$(realpath "$KESTREL_BENCH_AGENT")"
fi
SANDBOX="$(mktemp -d /tmp/kestrel-bench-XXXXXX)"
trap 'rm -rf "$SANDBOX"' EXIT
BIN="$SANDBOX/bin"
mkdir -p "$BIN" "$SANDBOX/home"
export HOME="$SANDBOX/home" PATH="$BIN:/usr/bin:/bin" KESTREL_NODE=bench

# Median wall time (seconds) of command N in a hyperfine JSON export.
median() { python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['results'][int(sys.argv[2])]['median'])" "$1" "$2"; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1])/float(sys.argv[2]):.3f}')" "$1" "$2"; }
