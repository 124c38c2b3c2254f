#!/usr/bin/env bash
# `work` per item (open, claim, brief, spawn, parse, complete) over 200
# items against its floor in the same run: the same stand-in engine started
# with the same brief plus two committed single-row writes, the writes done
# in-process and with the sqlite3 shell (see work_bench.cc).
source "$(dirname "$0")/common.sh"
cmake -S "$ROOT" -B "$ROOT/build-release" -DKESTREL_BENCH=ON >/dev/null
ninja -C "$ROOT/build-release" work_bench >/dev/null
KESTREL_AGENT_BIN="$AGENT" "$ROOT/build-release/bench/work_bench" \
  --benchmark_out="$SANDBOX/w.json" --benchmark_out_format=json >&2
python3 - "$SANDBOX/w.json" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
print(f"work per item: median {b['work_median_ms']:.2f} ms (target <= 1.3 x floor)\n"
      f"  floor, writes in-process:   {b['floor_median_ms']:.2f} ms, ratio {b['ratio']:.3f}\n"
      f"  floor, sqlite3 shell writes: {b['tool_floor_median_ms']:.2f} ms, "
      f"ratio {b['ratio_to_tool_floor']:.3f}\n"
      f"  kestrel-agent start alone {b['start_median_ms']:.2f} ms; "
      f"(work - start) / in-process floor = {b['ratio_past_start']:.3f}")
PY
