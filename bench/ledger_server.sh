#!/usr/bin/env bash
# The ledger on a PostgreSQL server against the SQLite file, side by side in
# one run, with the `kestrel-agent work` binary as a node runs it:
#  1. statements and round trips per worked item, for goals and todos by
#     full id and by short ref, and with --role over a 40-role library:
#     statements counted by the server (log_statement = all, each line
#     tagged with the sending program), round trips timed through a
#     loopback proxy that delays every packet 50 ms each way;
#  2. a drain of 400 items by 8 and by 32 concurrent workers (each a loop
#     of `work` runs) on the file, on the server with password login
#     (SCRAM-SHA-256), and on the same server through PgBouncer in
#     transaction mode: items/s, client CPU per run, server CPU per run and
#     the server sessions opened;
#  3. the library-level drain (drain_bench.cc: threads with one connection
#     each, no process start, trust login) for comparison.
# Server and workers share this machine's cores; the server is a local
# PostgreSQL 15 with fsync on, no TLS (Unix sockets, and the proxy's
# loopback TCP with sslmode=prefer against a server without TLS).
source "$(dirname "$0")/common.sh"
cmake -S "$ROOT" -B "$ROOT/build-release" -DKESTREL_BENCH=ON >/dev/null
ninja -C "$ROOT/build-release" drain_bench >/dev/null
PG="/tmp/kestrel-pg-bench-$$"
PROXY_PID=
as_pg() { if [[ $(id -u) == 0 ]]; then /usr/sbin/runuser -u postgres -- "$@"; else "$@"; fi; }
cleanup() {
  [[ -n $PROXY_PID ]] && kill "$PROXY_PID" 2>/dev/null
  [[ -f $PG/pgb/pgbouncer.pid ]] && kill "$(cat "$PG/pgb/pgbouncer.pid")" 2>/dev/null
  bash "$ROOT/tests/pg/server.sh" stop "$PG"
  rm -rf "$SANDBOX"
}
trap cleanup EXIT
bash "$ROOT/tests/pg/server.sh" start "$PG"
ADMIN="postgresql://postgres@/kestrel?host=$PG"
sql() { psql -X -q -At -v ON_ERROR_STOP=1 "$ADMIN" "$@"; }
# The test server skips fsync; a fair race against the file needs it. The
# fleet logs in with a password (SCRAM), as across machines it would.
sql -c "ALTER SYSTEM SET fsync = on" -c "ALTER SYSTEM SET full_page_writes = on" \
  -c "CREATE ROLE fleet LOGIN PASSWORD 'fleet-pw'" -c "ALTER SCHEMA public OWNER TO fleet" >/dev/null
sed -i '1i local all fleet scram-sha-256\nhost all fleet 127.0.0.1/32 scram-sha-256' "$PG/data/pg_hba.conf"
sql -c "SELECT pg_reload_conf()" >/dev/null
URI="postgresql://fleet:fleet-pw@/kestrel?host=$PG"
psql -X -q -v ON_ERROR_STOP=1 "$URI" -f "$ROOT/examples/ledger-schema-postgres.sql"
FILE="$SANDBOX/ledger.db"
sqlite3 "$FILE" <"$ROOT/examples/ledger-schema.sql"

cat >"$BIN/kiln-agent" <<'SH'
#!/bin/sh
cat >/dev/null
echo '{"ok":true,"text":"done"}'
SH
chmod +x "$BIN/kiln-agent"
mkdir -p "$SANDBOX/proj"

file_items() {  # LOCATION TABLE ID...
  local location=$1 table=$2 values=
  shift 2
  for id in "$@"; do values+="${values:+,}('$id', '$SANDBOX/proj', 'task', 0, 0)"; done
  local insert="INSERT INTO $table (id, project_key, text, created_at, updated_at) VALUES $values"
  if [[ $location == postgresql://* ]]; then psql -X -q "$location" -c "$insert"; else sqlite3 "$location" "$insert"; fi
}
numbered() { for ((i = 0; i < $2; i++)); do echo "$1-$i"; done; }  # PREFIX COUNT
# The role library: 40 roles, each with an override and a skill.
roles=
for ((i = 0; i < 40; i++)); do
  roles+="INSERT INTO profiles VALUES ('role-$i', 'Role $i', 'You review.', '', 0, 0);"
  roles+="INSERT INTO profile_overrides VALUES ('role-$i', 'kiln-agent', 'Be brief.');"
  roles+="INSERT INTO profile_skills VALUES ('role-$i', 'skill-$i');"
done
psql -X -q "$URI" -c "$roles"

echo "## 1. statements and round trips per worked item"
sql -c "ALTER SYSTEM SET log_statement = 'all'" -c "ALTER SYSTEM SET log_line_prefix = '%a|'" \
  -c "SELECT pg_reload_conf()" >/dev/null
sent() { grep -cE '^kestrel-agent\|(LOG|ERROR): +(statement|execute [^:]*):' "$PG/log" || true; }
PORT=$((20000 + $$ % 20000))
python3 "$ROOT/bench/delay_proxy.py" "$PORT" "$PG/.s.PGSQL.5432" 0.05 &
PROXY_PID=$!
sleep 1
FAR="postgresql://fleet:fleet-pw@127.0.0.1:$PORT/kestrel"
echo "| item | typed as | statements | round trips (50 ms each way) |"
echo "|---|---|---|---|"
for c in "goal full" "goal short" "todo full" "todo short" "goal full --role" "todo short --role"; do
  read -r kind typed role <<<"$c"
  table=project_goals
  [[ $kind == todo ]] && table=project_todos
  # Ids whose short ref (their first 8 letters and digits) is unique:
  # <case tag, 3><n|f><4 digits>-item.
  tag="${kind:0:1}${typed:0:1}${role:+r}"
  tag="${tag}x"
  tag="${tag:0:3}"
  near_ids=() far_ids=()
  for ((i = 0; i < 5; i++)); do near_ids+=("${tag}n000$i-item") far_ids+=("${tag}f000$i-item"); done
  file_items "$URI" "$table" "${near_ids[@]}" "${far_ids[@]}"
  before=$(sent)
  near=() far=()
  for ((i = 0; i < 5; i++)); do
    id_near=${near_ids[$i]} id_far=${far_ids[$i]}
    [[ $typed == short ]] && id_near=${id_near%-item} && id_far=${id_far%-item}
    t0=$(date +%s.%N)
    KESTREL_LEDGER="$URI" "$AGENT" work "$id_near" ${role:+--role role-7} >/dev/null 2>&1 || echo "failed: $id_near" >&2
    t1=$(date +%s.%N)
    KESTREL_LEDGER="$FAR" "$AGENT" work "$id_far" ${role:+--role role-7} >/dev/null 2>&1 || echo "failed: $id_far" >&2
    t2=$(date +%s.%N)
    near+=("$(python3 -c "print($t1 - $t0)")")
    far+=("$(python3 -c "print($t2 - $t1)")")
  done
  after=$(sent)
  python3 - "$c" "$before" "$after" "${near[@]}" "${far[@]}" <<'PY'
import statistics, sys
case, before, after = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
times = [float(t) for t in sys.argv[4:]]
near, far = statistics.median(times[:5]), statistics.median(times[5:])
# Statements: 10 runs per case (5 near, 5 far).
kind, typed, *role = case.split()
print(f"| {kind}{' with --role (40 roles)' if role else ''} | {typed} {'id' if typed == 'full' else 'ref'} "
      f"| {(after - before) / 10:.1f} | {(far - near) / 0.1:.1f} ({near*1000:.0f} ms direct, {far*1000:.0f} ms far) |")
PY
done
kill "$PROXY_PID"
PROXY_PID=
sql -c "ALTER SYSTEM RESET log_statement" -c "SELECT pg_reload_conf()" >/dev/null

echo
echo "## 2. drain of 400 items, \`work\` processes"
# PgBouncer in transaction mode in front of the same server: it answers
# the SCRAM login itself and keeps at most 8 server connections. It drops
# the `options` startup parameter (which carries lock_timeout) instead of
# refusing the connection; the role's own setting bounds lock waits there.
as_pg mkdir -p "$PG/pgb"
sql -c "ALTER ROLE fleet SET lock_timeout = '5s'" >/dev/null
as_pg tee "$PG/pgb/userlist.txt" >/dev/null <<<'"fleet" "fleet-pw"'
as_pg tee "$PG/pgb/pgbouncer.ini" >/dev/null <<INI
[databases]
kestrel = host=$PG dbname=kestrel
[pgbouncer]
listen_addr =
listen_port = 6432
unix_socket_dir = $PG/pgb
auth_type = scram-sha-256
auth_file = $PG/pgb/userlist.txt
pool_mode = transaction
default_pool_size = 8
max_client_conn = 500
ignore_startup_parameters = options
logfile = $PG/pgb/pgbouncer.log
pidfile = $PG/pgb/pgbouncer.pid
INI
as_pg /usr/sbin/pgbouncer -d "$PG/pgb/pgbouncer.ini"
sleep 1
POOLED="postgresql://fleet:fleet-pw@/kestrel?host=$PG/pgb&port=6432"

cat >"$SANDBOX/worker.sh" <<'SH'
# worker.sh LOCATION PREFIX FIRST STEP COUNT: works items FIRST, FIRST+STEP, ...
export KESTREL_LEDGER=$1 KESTREL_NODE=node-$3
for ((i = $3; i < $5; i += $4)); do "$AGENT" work "$2-$i" >/dev/null 2>&1; done
SH
export AGENT
# CPU in clock ticks of the server (the postmaster, its live processes and
# those it has reaped) and of the pooler, read from /proc: Linux only.
server_ticks() {
  local pid total
  pid=$(head -1 "$PG/data/postmaster.pid")
  total=$(awk '{ print $14 + $15 + $16 + $17 }' "/proc/$pid/stat")
  for child in $(pgrep -P "$pid"); do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$child/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
pooler_ticks() { awk '{ print $14 + $15 }' "/proc/$(cat "$PG/pgb/pgbouncer.pid")/stat"; }
sessions() { sql -c "SELECT sessions FROM pg_stat_database WHERE datname = 'kestrel'"; }
echo "| ledger | workers | items/s | closed | client CPU per run | server CPU per run | pooler CPU per run | server sessions per run |"
echo "|---|---|---|---|---|---|---|---|"
n=0
for workers in 8 32; do
  for ledger in file server pooled; do
    case $ledger in
      file) location=$FILE name="SQLite file" ;;
      server) location=$URI name="PostgreSQL, SCRAM login" ;;
      pooled) location=$POOLED name="PostgreSQL via PgBouncer (transaction mode)" ;;
    esac
    prefix="drain$n"
    n=$((n + 1))
    # shellcheck disable=SC2046
    file_items "$([[ $ledger == file ]] && echo "$FILE" || echo "$URI")" project_goals $(numbered "$prefix" 400)
    sleep 1
    ticks0=$(server_ticks) pool0=$(pooler_ticks)
    sessions0=$(sessions)
    t0=$(date +%s.%N)
    cpu=$( { /usr/bin/time -f '%U %S' bash -c '
      for ((w = 0; w < $2; w++)); do bash "$0" "$1" "$3" "$w" "$2" 400 & done; wait' \
      "$SANDBOX/worker.sh" "$location" "$workers" "$prefix" ; } 2>&1 >/dev/null | tail -1)
    t1=$(date +%s.%N)
    sleep 1
    ticks1=$(server_ticks) pool1=$(pooler_ticks)
    sessions1=$(sessions)
    if [[ $ledger == file ]]; then
      closed=$(sqlite3 "$FILE" "SELECT count(*) FROM project_goals WHERE id LIKE '$prefix-%' AND status = 'met'")
    else
      closed=$(sql -c "SELECT count(*) FROM project_goals WHERE id LIKE '$prefix-%' AND status = 'met'")
    fi
    python3 - "$name" "$workers" "$t0" "$t1" "$cpu" "$ticks0" "$ticks1" "$sessions0" "$sessions1" "$closed" "$ledger" "$(getconf CLK_TCK)" "$pool0" "$pool1" <<'PY'
import sys
name, workers, t0, t1, cpu, k0, k1, s0, s1, closed, ledger, hz, p0, p1 = sys.argv[1:]
user, system = (float(x) for x in cpu.split())
runs = 400
server = "—" if ledger == "file" else f"{(int(k1) - int(k0)) / int(hz) / runs * 1000:.0f} ms"
sessions = "—" if ledger == "file" else f"{(int(s1) - int(s0)) / runs:.2f}"
pooler = f"{(int(p1) - int(p0)) / int(hz) / runs * 1000:.1f} ms" if ledger == "pooled" else "—"
print(f"| {name} | {workers} | {runs / (float(t1) - float(t0)):.1f} | {closed}/{runs} "
      f"| {(user + system) / runs * 1000:.0f} ms | {server} | {pooler} | {sessions} |")
PY
  done
done

echo
echo "## 3. library-level drain (threads, trust login), $(nproc) cores"
sqlite3 "$SANDBOX/drain.db" <"$ROOT/examples/ledger-schema.sql"
"$ROOT/build-release/bench/drain_bench" "$SANDBOX" "$ADMIN" 2000
