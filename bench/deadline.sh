#!/usr/bin/env bash
# Deadline accuracy: `--timeout 1` on a sleeping child, and on a child that
# ignores SIGTERM (it must be gone, group included, when the verb returns).
source "$(dirname "$0")/common.sh"
printf '#!/bin/sh\nsleep 30\n' > "$BIN/claude"
printf '#!/bin/sh\ntrap "" TERM\necho $$ > %s/pid\nsleep 30 &\necho $! >> %s/pid\nwait\n' \
  "$SANDBOX" "$SANDBOX" > "$BIN/agy"
chmod +x "$BIN/claude" "$BIN/agy"
hyperfine -N --runs 10 --export-json "$SANDBOX/d.json" -i \
  "$AGENT run claude --timeout 1 q" "$AGENT run gemini --timeout 1 q" >&2
echo "deadline: sleeping child $(median "$SANDBOX/d.json" 0)s, TERM-ignoring child $(median "$SANDBOX/d.json" 1)s (target 1.3 ± 0.1)"
"$AGENT" run gemini --timeout 1 q 2>/dev/null || true
alive=0
# A zombie waiting for init to reap it is gone for our purposes.
running() { local s; s=$(ps -o stat= -p "$1" | tr -d ' '); [[ -n $s && $s != Z* ]]; }
while read -r pid; do running "$pid" && alive=$((alive + 1)); done < "$SANDBOX/pid"
echo "processes of the TERM-ignoring child still alive after return: $alive (target 0)"
