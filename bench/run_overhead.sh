#!/usr/bin/env bash
# Overhead of one `run` against the bare stand-in under coreutils' timeout.
source "$(dirname "$0")/common.sh"
printf '#!/bin/sh\ncat >/dev/null\necho hi\n' > "$BIN/claude"
chmod +x "$BIN/claude"
hyperfine -N --warmup 10 --runs 200 --export-json "$SANDBOX/o.json" \
  "$AGENT run claude hi" "timeout 600 $BIN/claude -p" >&2
a=$(median "$SANDBOX/o.json" 0); b=$(median "$SANDBOX/o.json" 1)
echo "run overhead: kestrel-agent ${a}s vs timeout+stand-in ${b}s, ratio $(ratio "$a" "$b") (target <= 1.15)"
