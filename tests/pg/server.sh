#!/usr/bin/env bash
# A throw-away PostgreSQL 15 server for the tests: its data and its Unix
# socket live in DIR, it listens on no TCP port, and it runs as an
# unprivileged user (the server refuses to run as root; Debian's package
# creates `postgres`). Trust authentication: only local users who can reach
# DIR connect.
#
#   server.sh start DIR    fresh cluster with a database `kestrel`
#   server.sh stop DIR     stop it and remove DIR
#   server.sh crash DIR    stop it at once, as a power cut would
#   server.sh resume DIR   start the stopped cluster again
set -euo pipefail

PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH
source "$(dirname "$0")/common.sh"
action=${1:?usage: server.sh start|stop|crash|resume DIR}
dir=${2:?usage: server.sh start|stop|crash|resume DIR}

pg_ctl() { as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/log" "$@"; }

case "$action" in
  start)
    if [[ -d $dir/data ]]; then pg_ctl stop -m immediate >/dev/null 2>&1 || true; fi
    rm -rf "$dir"
    mkdir -p "$dir"
    chmod 755 "$dir"
    if [[ $(id -u) == 0 ]]; then chown postgres: "$dir"; fi
    as_owner "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --locale=C \
      >"$dir/initdb.log"
    # No fsync: the cluster is thrown away after the run, and the tests stop
    # the server process, never the machine. Commits still reach the write-
    # ahead log before they return, so a stopped server loses none of them.
    cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$dir'
fsync = off
full_page_writes = off
max_connections = 200
CONF
    pg_ctl -w -t 60 start >/dev/null
    as_owner "$bin/psql" -X -q -h "$dir" -U postgres -d postgres -c 'CREATE DATABASE kestrel'
    ;;
  stop)
    if [[ -d $dir/data ]]; then pg_ctl -w -m fast stop >/dev/null 2>&1 || true; fi
    rm -rf "$dir"
    ;;
  crash)
    pg_ctl -m immediate stop >/dev/null
    ;;
  resume)
    pg_ctl -w -t 60 start >/dev/null
    ;;
  *)
    echo "server.sh: unknown action $action" >&2
    exit 2
    ;;
esac
