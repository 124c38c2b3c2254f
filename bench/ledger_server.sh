#!/usr/bin/env bash
# The ledger on a PostgreSQL server against the SQLite file, in one run:
#  1. drain 2,000 items with 8 and 32 workers on each (drain_bench.cc):
#     items/s and claim latency p50/p99;
#  2. statements (each one round trip) per worked item, counted by the
#     server (pg_stat_database.xact_commit: every statement auto-commits);
#  3. `work` through a loopback proxy that delays 50 ms each way, against
#     the same runs without it: the ledger's share of an item's time
#     should be about round trips × 100 ms.
# A throw-away server (tests/pg/server.sh) runs in /tmp for the duration.
source "$(dirname "$0")/common.sh"
cmake -S "$ROOT" -B "$ROOT/build-release" -DKESTREL_BENCH=ON >/dev/null
ninja -C "$ROOT/build-release" drain_bench >/dev/null
PG="/tmp/kestrel-pg-bench-$$"
PROXY_PID=
cleanup() {
  [[ -n $PROXY_PID ]] && kill "$PROXY_PID" 2>/dev/null
  bash "$ROOT/tests/pg/server.sh" stop "$PG"
  rm -rf "$SANDBOX"
}
trap cleanup EXIT
bash "$ROOT/tests/pg/server.sh" start "$PG"
URI="postgresql://postgres@/kestrel?host=$PG"
# The test server skips fsync; a fair race against the file needs it.
psql -X -q "$URI" -c "ALTER SYSTEM SET fsync = on" -c "ALTER SYSTEM SET full_page_writes = on" \
  -c "SELECT pg_reload_conf()" >/dev/null
psql -X -q -v ON_ERROR_STOP=1 "$URI" -f "$ROOT/examples/ledger-schema-postgres.sql"
sqlite3 "$SANDBOX/drain.db" <"$ROOT/examples/ledger-schema.sql"

echo "## drain, $(nproc) cores"
"$ROOT/build-release/bench/drain_bench" "$SANDBOX" "$URI" 2000

# A worked item through the binary: a stand-in engine that reports at once.
cat >"$BIN/kiln-agent" <<'SH'
#!/bin/sh
echo '{"ok":true,"text":"done"}'
SH
chmod +x "$BIN/kiln-agent"
mkdir -p "$SANDBOX/proj"
file_items() {  # PREFIX COUNT
  local values=
  for ((i = 0; i < $2; i++)); do
    values+="${values:+,}('$1-$i', '$SANDBOX/proj', 'task', 0, 0)"
  done
  psql -X -q "$URI" -c "INSERT INTO project_goals (id, project_key, text, created_at, updated_at) VALUES $values"
}
commits() { psql -X -At "$URI" -c "SELECT xact_commit FROM pg_stat_database WHERE datname = 'kestrel'"; }

echo "## statements per worked item"
file_items rt 20
sleep 1
before=$(commits)
for ((i = 0; i < 20; i++)); do KESTREL_LEDGER="$URI" "$AGENT" work "rt-$i" >/dev/null 2>&1; done
sleep 1
after=$(commits)
# Each commits() call is one statement of its own.
python3 -c "import sys; n=(int(sys.argv[2])-int(sys.argv[1])-1)/20; print(f'{n:.1f} statements per run: 1 catalogue look-up at open, {n-1:.1f} for the item (target <= 8 after connect)')" "$before" "$after"

echo "## through a 50 ms each-way proxy"
PORT=$((20000 + $$ % 20000))
python3 "$ROOT/bench/delay_proxy.py" "$PORT" "$PG/.s.PGSQL.5432" 0.05 &
PROXY_PID=$!
sleep 1
FAR="postgresql://postgres@127.0.0.1:$PORT/kestrel?sslmode=disable&gssencmode=disable"
file_items near 5
file_items far 5
timed() {  # URI PREFIX -> median seconds per item
  local times=()
  for ((i = 0; i < 5; i++)); do
    local t0 t1
    t0=$(date +%s.%N)
    KESTREL_LEDGER="$1" "$AGENT" work "$2-$i" >/dev/null 2>&1
    t1=$(date +%s.%N)
    times+=("$(python3 -c "print($t1 - $t0)")")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 3p
}
near=$(timed "$URI" near)
far=$(timed "$FAR" far)
python3 -c "
import sys
near, far = float(sys.argv[1]), float(sys.argv[2])
share = far - near
print(f'per item: {near*1000:.0f} ms direct, {far*1000:.0f} ms through the proxy; '
      f'the ledger\'s share {share*1000:.0f} ms = {share/0.1:.1f} round trips of 100 ms')" "$near" "$far"
