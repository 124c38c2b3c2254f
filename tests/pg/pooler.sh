#!/usr/bin/env bash
# PgBouncer in transaction mode in front of a test server (tests/pg/server.sh):
# it listens on 127.0.0.1:PORT and on its socket DIR/.s.PGSQL.PORT (where a
# test's relay can reach it), lets any client in as the server's
# `postgres` user (the server trusts local users), and hands each
# transaction to whichever of its two server connections is free, so a
# statement that relied on session state would see another session's.
#
#   pooler.sh start DIR SERVER_DIR PORT
#   pooler.sh stop DIR
set -euo pipefail

PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH
source "$(dirname "$0")/common.sh"
action=${1:?usage: pooler.sh start DIR SERVER_DIR PORT | stop DIR}
dir=${2:?usage: pooler.sh start DIR SERVER_DIR PORT | stop DIR}

case "$action" in
  start)
    server=${3:?server socket directory}
    port=${4:?port}
    rm -rf "$dir"
    mkdir -p "$dir"
    chmod 755 "$dir"
    cat >"$dir/pgbouncer.ini" <<CONF
[databases]
* = host=$server user=postgres
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir = $dir
auth_type = any
pool_mode = transaction
default_pool_size = 2
max_client_conn = 100
pidfile = $dir/pgbouncer.pid
logfile = $dir/pgbouncer.log
CONF
    if [[ $(id -u) == 0 ]]; then chown -R postgres: "$dir"; fi
    as_owner pgbouncer -d -q "$dir/pgbouncer.ini"
    for _ in $(seq 100); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then exit 0; fi
      sleep 0.1
    done
    echo "pooler.sh: pgbouncer did not start; its log:" >&2
    cat "$dir/pgbouncer.log" >&2 || true
    exit 1
    ;;
  stop)
    if [[ -f $dir/pgbouncer.pid ]]; then kill "$(cat "$dir/pgbouncer.pid")" 2>/dev/null || true; fi
    rm -rf "$dir"
    ;;
  *)
    echo "pooler.sh: unknown action $action" >&2
    exit 2
    ;;
esac
