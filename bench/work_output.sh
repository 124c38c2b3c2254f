#!/usr/bin/env bash
# `work` on an engine that prints 200 MB of short lines before its report,
# against `run` on the very same output: wall time (hyperfine) and peak RSS
# (/usr/bin/time -v) as ratios to `run` and to the output's size.
source "$(dirname "$0")/common.sh"
OUT_BYTES=${OUT_BYTES:-200000000}
cat > "$BIN/kiln-agent" <<SH
#!/bin/sh
cat >/dev/null
yes x | head -c $OUT_BYTES
echo '{"ok":true,"text":"done"}'
SH
chmod +x "$BIN/kiln-agent"
mkdir -p "$SANDBOX/proj"
export KESTREL_LEDGER="$SANDBOX/ledger.db"
sqlite3 "$KESTREL_LEDGER" < "$ROOT/examples/ledger-schema.sql"
reset="sqlite3 $KESTREL_LEDGER \"DELETE FROM project_goals; INSERT INTO project_goals
  (id, project_key, text, origin_host, created_at, updated_at)
  VALUES ('859fdfbc-0000', '$SANDBOX/proj', 'bench', 'h', 0, 0);\""
hyperfine --warmup 1 --runs 3 --prepare "$reset" --export-json "$SANDBOX/w.json" \
  "$AGENT work 859fdfbc >/dev/null 2>&1" "$AGENT run kiln-agent q >/dev/null 2>&1" >&2
w=$(median "$SANDBOX/w.json" 0); r=$(median "$SANDBOX/w.json" 1)
echo "work ${w}s vs run ${r}s on the same ${OUT_BYTES}-byte output: ratio $(ratio "$w" "$r") (target <= 2)"
eval "$reset"
/usr/bin/time -v -o "$SANDBOX/time.txt" "$AGENT" work 859fdfbc >/dev/null 2>&1
rss=$(awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}' "$SANDBOX/time.txt")
echo "work peak RSS ${rss} KiB = $(ratio "$((rss * 1024))" "$OUT_BYTES") x the output (target <= 1.5)"
