# Shared set-up for the shell benchmarks: a Release build of kestrel-agent
# and a throw-away HOME/PATH. Source it; it defines $AGENT, $SANDBOX, $BIN.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KESTREL_BENCH_DEPS=1 bash "$ROOT/scripts/deps.sh"
cmake -S "$ROOT" -B "$ROOT/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKESTREL_TESTS=OFF >/dev/null
ninja -C "$ROOT/build-release" kestrel-agent >/dev/null
AGENT="$ROOT/build-release/modules/agent/kestrel-agent"
SANDBOX="$(mktemp -d /tmp/kestrel-bench-XXXXXX)"
trap 'rm -rf "$SANDBOX"' EXIT
BIN="$SANDBOX/bin"
mkdir -p "$BIN" "$SANDBOX/home"
export HOME="$SANDBOX/home" PATH="$BIN:/usr/bin:/bin" KESTREL_NODE=bench

# Median wall time (seconds) of command N in a hyperfine JSON export.
median() { python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['results'][int(sys.argv[2])]['median'])" "$1" "$2"; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1])/float(sys.argv[2]):.3f}')" "$1" "$2"; }
