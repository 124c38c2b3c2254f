#!/usr/bin/env bash
# `list --json` with the catalogue alone and with a 1,000-lane registry file,
# against the bare process start (`--describe`), in one hyperfine run.
source "$(dirname "$0")/common.sh"
mkdir -p "$SANDBOX/big/config" "$SANDBOX/small"
python3 - "$SANDBOX/big/config/registry.json" <<'PY'
import json, sys
lanes = [{"name": f"lane-{i}", "model": "qwen3.8-max", "route": "modelstudio-token-plan",
          "harness": "kiln-agent", "aliases": [f"l{i}"]} for i in range(1000)]
json.dump({"lanes": lanes}, open(sys.argv[1], "w"))
PY
# The environment is exported rather than set with `env`, which would add
# a process start to one side of the comparison.
hyperfine -N --warmup 10 --runs 200 --export-json "$SANDBOX/c.json" \
  "$AGENT --describe" "$AGENT list --json" >&2
export KESTREL_HOME="$SANDBOX/big"
hyperfine -N --warmup 5 --runs 50 --export-json "$SANDBOX/l.json" \
  "$AGENT --describe" "$AGENT list --json" >&2
d=$(median "$SANDBOX/c.json" 0); s=$(median "$SANDBOX/c.json" 1)
d2=$(median "$SANDBOX/l.json" 0); b=$(median "$SANDBOX/l.json" 1)
echo "list --json, catalogue alone: ${s}s vs bare start ${d}s, ratio $(ratio "$s" "$d") (target <= 1.5)"
echo "list --json, catalogue + 1,000 lanes: ${b}s vs bare start ${d2}s, ratio $(ratio "$b" "$d2")"
