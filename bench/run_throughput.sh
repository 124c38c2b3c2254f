#!/usr/bin/env bash
# 256 MiB of child output through `run` (text and --json) against the bare
# stand-in, wall time with hyperfine and peak RSS with /usr/bin/time -v.
source "$(dirname "$0")/common.sh"
cat > "$BIN/claude" <<'SH'
#!/bin/sh
cat >/dev/null
head -c 268435456 /dev/zero | tr '\0' 'a'
SH
chmod +x "$BIN/claude"
hyperfine --warmup 1 --runs 5 --export-json "$SANDBOX/t.json" \
  "$AGENT run claude q >/dev/null" "$AGENT run claude --json q >/dev/null" \
  "timeout 600 $BIN/claude >/dev/null" >&2
t=$(median "$SANDBOX/t.json" 0); j=$(median "$SANDBOX/t.json" 1); b=$(median "$SANDBOX/t.json" 2)
echo "throughput: text ${t}s (ratio $(ratio "$t" "$b")), json ${j}s (ratio $(ratio "$j" "$b")), floor ${b}s (target <= 1.5)"
for mode in "" "--json"; do
  rss=$( { /usr/bin/time -v "$AGENT" run claude $mode q >/dev/null; } 2>&1 | awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}')
  echo "peak RSS ${mode:-text}: ${rss} KiB = $(ratio "$rss" 262144) x the 256 MiB output (target <= 1.5)"
done
