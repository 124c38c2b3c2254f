#!/usr/bin/env bash
# A throw-away primary and standby for the failover tests: the primary in
# DIR/a and a streaming-replication standby in DIR/b, each on a Unix socket
# in its own directory, no TCP. The standby is synchronous (a commit returns
# only once the standby has it on disk), as a fleet that must not lose a
# close runs it; see docs/ledger-server.md on what asynchronous replication loses.
#
#   pair.sh start DIR      both up, the standby streaming and synchronous
#   pair.sh failover DIR   stop the primary at once (a power cut), promote
#                          the standby
#   pair.sh stop-standby DIR  stop the standby at once; the primary stays
#                          synchronous, so its commits wait for it
#   pair.sh stop DIR       stop both and remove DIR
set -euo pipefail

PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH
here=$(cd "$(dirname "$0")" && pwd)
source "$(dirname "$0")/common.sh"
action=${1:?usage: pair.sh start|failover|stop-standby|stop DIR}
dir=${2:?usage: pair.sh start|failover|stop-standby|stop DIR}

psql_on() { as_owner "$bin/psql" -X -q -At -h "$1" -U postgres -d postgres -c "$2"; }

case "$action" in
  start)
    bash "$here/pair.sh" stop "$dir"
    mkdir -p "$dir"
    chmod 755 "$dir"
    bash "$here/server.sh" start "$dir/a"
    mkdir -p "$dir/b"
    chmod 755 "$dir/b"
    if [[ $(id -u) == 0 ]]; then chown postgres: "$dir/b"; fi
    # -R writes standby.signal and the primary's address; the copied
    # configuration's socket directory is then pointed at DIR/b.
    as_owner "$bin/pg_basebackup" -h "$dir/a" -U postgres -D "$dir/b/data" -R -X stream -c fast
    echo "unix_socket_directories = '$dir/b'" >>"$dir/b/data/postgresql.conf"
    as_owner "$bin/pg_ctl" -D "$dir/b/data" -l "$dir/b/log" -w -t 60 start >/dev/null
    for ((i = 0; i < 300; i++)); do
      [[ $(psql_on "$dir/a" "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming'") == 1 ]] && break
      sleep 0.1
    done
    # Synchronous only once the standby streams: before that every commit
    # would wait for it.
    psql_on "$dir/a" "ALTER SYSTEM SET synchronous_standby_names = '*'" >/dev/null
    psql_on "$dir/a" "SELECT pg_reload_conf()" >/dev/null
    for ((i = 0; i < 300; i++)); do
      [[ $(psql_on "$dir/a" "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync'") == 1 ]] && exit 0
      sleep 0.1
    done
    echo "pair.sh: the standby did not become synchronous" >&2
    exit 1
    ;;
  failover)
    as_owner "$bin/pg_ctl" -D "$dir/a/data" -m immediate stop >/dev/null
    as_owner "$bin/pg_ctl" -D "$dir/b/data" -w -t 60 promote >/dev/null
    ;;
  stop-standby)
    as_owner "$bin/pg_ctl" -D "$dir/b/data" -m immediate stop >/dev/null
    ;;
  stop)
    for side in b a; do
      if [[ -d $dir/$side/data ]]; then
        as_owner "$bin/pg_ctl" -D "$dir/$side/data" -w -m immediate stop >/dev/null 2>&1 || true
      fi
    done
    rm -rf "$dir"
    ;;
  *)
    echo "pair.sh: unknown action $action" >&2
    exit 2
    ;;
esac
