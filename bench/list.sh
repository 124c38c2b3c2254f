#!/usr/bin/env bash
# `list --json` with the catalogue alone and with 1,000, 4,000 and 10,000
# registry lanes, against the bare process start (`--describe`).
source "$(dirname "$0")/common.sh"
for n in 1000 4000 10000; do
  mkdir -p "$SANDBOX/lanes$n/config"
  python3 - "$SANDBOX/lanes$n/config/registry.json" "$n" <<'PY'
import json, sys
lanes = [{"name": f"lane-{i}", "model": "qwen3.8-max", "route": "modelstudio-token-plan",
          "harness": "kiln-agent", "aliases": [f"l{i}"]} for i in range(int(sys.argv[2]))]
json.dump({"lanes": lanes}, open(sys.argv[1], "w"))
PY
done
# The environment is exported rather than set with `env`, which would add
# a process start to one side of the comparison.
hyperfine -N --warmup 10 --runs 200 --export-json "$SANDBOX/c.json" \
  "$AGENT --describe" "$AGENT list --json" >&2
d=$(median "$SANDBOX/c.json" 0); s=$(median "$SANDBOX/c.json" 1)
echo "list --json, catalogue alone: ${s}s vs bare start ${d}s, ratio $(ratio "$s" "$d") (target <= 1.5)"
# Linear in lanes means the time past the bare start grows as the count.
for n in 1000 4000 10000; do
  export KESTREL_HOME="$SANDBOX/lanes$n"
  hyperfine -N --warmup 3 --runs 20 --export-json "$SANDBOX/l$n.json" \
    "$AGENT --describe" "$AGENT list --json" >&2
  d2=$(median "$SANDBOX/l$n.json" 0); b=$(median "$SANDBOX/l$n.json" 1)
  echo "list --json, catalogue + $n lanes: ${b}s vs bare start ${d2}s, ratio $(ratio "$b" "$d2"), $(python3 -c "print(f'{($b-$d2)/$n*1e6:.1f}')") us per lane"
done
