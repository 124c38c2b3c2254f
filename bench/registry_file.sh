#!/usr/bin/env bash
# The registry file's cost: a 100 MB file whose bulk sits under a key the
# reader ignores (peak RSS against the file's size, wall time), the same
# shape at 10 MB under `run <engine>` (whose lane-shadow check loads it)
# against the same run without a file, and a dense 40,000-lane file.
source "$(dirname "$0")/common.sh"
CONFIG="$HOME/.kestrel/config"
mkdir -p "$CONFIG"
bulk() {  # bulk FILE BYTES: {"comment": [1,1,...], "lanes": []}
  python3 - "$1" "$2" <<'PY'
import sys
n = int(sys.argv[2]) // 2
open(sys.argv[1], "w").write('{"comment": [' + ",".join(["1"] * n) + '], "lanes": []}')
PY
}
peak() {  # peak FILE: peak RSS (KiB) of `list --json` with FILE as the registry
  cp "$1" "$CONFIG/registry.json"
  /usr/bin/time -v -o "$SANDBOX/time.txt" "$AGENT" list --json >/dev/null 2>&1
  awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}' "$SANDBOX/time.txt"
}
bulk "$SANDBOX/bulk100.json" 100000000
size=$(stat -c %s "$SANDBOX/bulk100.json")
rss=$(peak "$SANDBOX/bulk100.json")
echo "100 MB, bulk under an ignored key: peak RSS ${rss} KiB = $(ratio "$((rss * 1024))" "$size") x the file (target <= 4)"
hyperfine --runs 3 --export-json "$SANDBOX/b.json" "$AGENT list --json >/dev/null" >&2
echo "  list --json with it: $(median "$SANDBOX/b.json" 0)s"

printf '#!/bin/sh\necho ok\n' > "$BIN/ollama"
chmod +x "$BIN/ollama"
bulk "$SANDBOX/bulk10.json" 10000000
rm -f "$CONFIG/registry.json"
hyperfine -N --warmup 2 --runs 10 --export-json "$SANDBOX/n.json" "$AGENT run glm q" >&2
cp "$SANDBOX/bulk10.json" "$CONFIG/registry.json"
hyperfine -N --warmup 2 --runs 10 --export-json "$SANDBOX/r.json" "$AGENT run glm q" >&2
n=$(median "$SANDBOX/n.json" 0); r=$(median "$SANDBOX/r.json" 0)
echo "run glm: ${r}s with the 10 MB file vs ${n}s without, ratio $(ratio "$r" "$n")"

python3 - "$SANDBOX/lanes.json" <<'PY'
import json, sys
lanes = [{"name": f"lane-{i}", "label": f"Lane number {i}", "model": "qwen3.8-max",
          "route": "modelstudio-token-plan", "harness": "kiln-agent",
          "aliases": [f"l{i}", f"alias-{i}"]} for i in range(40000)]
json.dump({"lanes": lanes}, open(sys.argv[1], "w"), indent=1)
PY
size=$(stat -c %s "$SANDBOX/lanes.json")
rss=$(peak "$SANDBOX/lanes.json")
echo "40,000 lanes (${size} bytes): peak RSS of list --json ${rss} KiB = $(ratio "$((rss * 1024))" "$size") x the file"
