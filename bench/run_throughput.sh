#!/usr/bin/env bash
# 256 MiB of child output through `run` (text and --json) against the bare
# stand-in and against a plain C program that reads the whole pipe and then
# writes it out (pipe_floor.c), wall time with hyperfine and peak RSS with
# /usr/bin/time -v.
source "$(dirname "$0")/common.sh"
cc -O2 -o "$SANDBOX/pipe_floor" "$ROOT/bench/pipe_floor.c"
cat > "$BIN/claude" <<'SH'
#!/bin/sh
cat >/dev/null
head -c 268435456 /dev/zero | tr '\0' 'a'
SH
chmod +x "$BIN/claude"
hyperfine --warmup 1 --runs 5 --export-json "$SANDBOX/t.json" \
  "$AGENT run claude q >/dev/null" "$AGENT run claude --json q >/dev/null" \
  "timeout 600 $BIN/claude >/dev/null" "$BIN/claude </dev/null | $SANDBOX/pipe_floor >/dev/null" >&2
t=$(median "$SANDBOX/t.json" 0); j=$(median "$SANDBOX/t.json" 1); b=$(median "$SANDBOX/t.json" 2)
f=$(median "$SANDBOX/t.json" 3)
echo "throughput: text ${t}s (ratio $(ratio "$t" "$b")), json ${j}s (ratio $(ratio "$j" "$b")), bare stand-in ${b}s (target <= 1.5)"
echo "against read-all-then-write ${f}s: text $(ratio "$t" "$f"), json $(ratio "$j" "$f") (json target <= 1.25)"
for mode in "" "--json"; do
  rss=$( { /usr/bin/time -v "$AGENT" run claude $mode q >/dev/null; } 2>&1 | awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}')
  echo "peak RSS ${mode:-text}: ${rss} KiB = $(ratio "$rss" 262144) x the 256 MiB output (target <= 1.5)"
done
