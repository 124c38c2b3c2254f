# Sourced by the server scripts. Defines as_owner, which runs a command as
# the server's user, and sets `bin` to the directory holding the
# PostgreSQL server's programs: $KESTREL_PG_BIN when set; else where
# `pg_config --bindir` says, if initdb is there (Debian keeps the server
# off PATH, in /usr/lib/postgresql/N/bin); else the directory of the initdb
# on PATH (Homebrew, FreeBSD's pkg).
pg_server_bin() {
  if [[ -n ${KESTREL_PG_BIN:-} ]]; then
    echo "$KESTREL_PG_BIN"
    return
  fi
  local dir
  if dir=$(pg_config --bindir 2>/dev/null) && [[ -x $dir/initdb ]]; then
    echo "$dir"
    return
  fi
  if dir=$(command -v initdb); then
    dirname "$dir"
    return
  fi
  echo "PostgreSQL server programs not found: no initdb in \`pg_config --bindir\` or on PATH" \
       "— run scripts/deps.sh, or set KESTREL_PG_BIN" >&2
  return 1
}
bin=$(pg_server_bin)

# The server refuses to run as root: as root, commands run as `postgres`
# (the user Debian's, Homebrew's and FreeBSD's packages create); as anyone
# else, as that user. runuser is Linux's; su takes the command as the
# arguments of postgres's shell everywhere.
as_owner() {
  if [[ $(id -u) != 0 ]]; then
    "$@"
  elif command -v runuser >/dev/null 2>&1; then
    runuser -u postgres -- "$@"
  else
    su -m postgres -c 'exec "$0" "$@"' "$@"
  fi
}
