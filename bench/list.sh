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
hyperfine -N --warmup 10 --runs 100 --export-json "$SANDBOX/l.json" \
  "$AGENT --describe" \
  "env KESTREL_HOME=$SANDBOX/small $AGENT list --json" \
  "env KESTREL_HOME=$SANDBOX/big $AGENT list --json" >&2
d=$(median "$SANDBOX/l.json" 0); s=$(median "$SANDBOX/l.json" 1); b=$(median "$SANDBOX/l.json" 2)
echo "list --json: catalogue ${s}s (ratio $(ratio "$s" "$d"), target <= 1.5), 1,000 lanes ${b}s (ratio $(ratio "$b" "$d")), bare start ${d}s"
