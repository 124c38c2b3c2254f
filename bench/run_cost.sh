#!/usr/bin/env bash
# The supervisor's own cost per run, measured so that load cannot hide it:
#  - CPU: `kestrel-agent run claude hi`, `timeout 600 <engine> -p` and the
#    engine alone, 60 rounds interleaved, each run's CPU taken from the
#    kernel's accounting of reaped children (run_cost.c); the figure is the
#    CPU above the engine's, kestrel-agent's against GNU timeout's. CPU time
#    barely moves with the machine's load, so this holds on a busy machine.
#  - wall: the same pair on the POSIX-sh stand-in, 40 interleaved pairs,
#    median against median. Wall time moves with the load: it means
#    something only on an idle machine (the load average is printed).
#  - page faults of the run above the engine's, against timeout's (perf).
# KESTREL_BENCH_AGENT=<binary> measures that build (its guard program
# beside it or in ../libexec); ROUNDS and PAIRS override 60 and 40.
source "$(dirname "$0")/common.sh"
CC="${CC:-cc}"
"$CC" -O2 -o "$SANDBOX/run_cost" "$ROOT/bench/run_cost.c"
"$CC" -O2 -o "$BIN/claude" "$ROOT/bench/standin_engine.c"
cd "$SANDBOX"
rounds="${ROUNDS:-60}"
pairs="${PAIRS:-40}"
load() { cut -d' ' -f1 /proc/loadavg 2>/dev/null || uptime; }
figure() { awk -v n="$2" '$1 == n { print $2 }' <<<"$1"; }

echo "load before: $(load)"
cpu=$("$SANDBOX/run_cost" cpu "$rounds" -- "$AGENT" run claude hi \
      -- timeout 600 "$BIN/claude" -p -- "$BIN/claude" -p)
agent=$(figure "$cpu" 0); gnu=$(figure "$cpu" 1); engine=$(figure "$cpu" 2)
python3 - "$agent" "$gnu" "$engine" <<'PY'
import sys
agent, gnu, engine = map(float, sys.argv[1:])
print(f"CPU per run: kestrel-agent {agent:.2f} ms, timeout {gnu:.2f} ms, engine alone {engine:.2f} ms")
print(f"CPU above the engine: {agent - engine:.2f} ms vs {gnu - engine:.2f} ms, "
      f"ratio {(agent - engine) / (gnu - engine):.2f} (target <= 1.3 Linux, <= 1.6 portable)")
PY
echo "load after the CPU figures: $(load)"

if command -v perf >/dev/null; then
  faults() { perf stat -x, -r 20 -e page-faults "$@" </dev/null 2>&1 >/dev/null | awk -F, '/page-faults/ { print $1 }'; }
  pa=$(faults "$AGENT" run claude hi); pt=$(faults timeout 600 "$BIN/claude" -p); pe=$(faults "$BIN/claude" -p)
  python3 -c "import sys; a,t,e=map(float,sys.argv[1:]); print(f'page faults: run {a:.0f}, timeout {t:.0f}, engine {e:.0f}; above the engine {a-e:.0f} vs {t-e:.0f}, {(a-e)/(t-e):.2f}x (target <= 1.5x)')" "$pa" "$pt" "$pe"
fi

printf '#!/bin/sh\ncat >/dev/null\necho hi\n' > "$BIN/claude"
chmod +x "$BIN/claude"
echo "load before the wall figures: $(load)"
wall=$("$SANDBOX/run_cost" wall "$pairs" -- "$AGENT" run claude hi -- timeout 600 "$BIN/claude" -p)
python3 -c "import sys; a,t=map(float,sys.argv[1:]); print(f'wall, sh stand-in: {a:.2f} ms vs {t:.2f} ms, ratio {a/t:.3f} (target <= 1.10 Linux, <= 1.20 portable, idle machine)')" \
  "$(figure "$wall" 0)" "$(figure "$wall" 1)"
echo "load after: $(load)"
