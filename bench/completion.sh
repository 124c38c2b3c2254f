#!/usr/bin/env bash
# One Tab of the bash, zsh and fish completions with 2,000 and 10,000
# registry lanes: CPU time above the `list --json` call the Tab makes
# (target: under 0.5 s at 10,000 lanes in every shell). COMPLETIONS=DIR
# measures the scripts of another checkout (default: dist/completion).
source "$(dirname "$0")/common.sh"
python3 "$ROOT/bench/completion_tab.py" "$AGENT" "${COMPLETIONS:-$ROOT/dist/completion}" 2000 10000
