#!/usr/bin/env bash
# A throw-away ledger to try `kestrel-agent work` on, without the fleet tool
# (`kestrel init` and `kestrel work add` are what make and fill a real one).
#
#   bash examples/try-ledger.sh LEDGER PROJECT_DIR
#
# Makes a new SQLite ledger at LEDGER (its directory too) in the layout of
# examples/ledger-schema.sql, with two open items on the project directory
# PROJECT_DIR (made when missing):
#   goal a1b2c3d4-0001-4000-8000-000000000001  "Add a --version flag to the CLI"
#   todo e5f6a7b8-0002-4000-8000-000000000002  "Rotate the staging API key [needs-approval]"
# The todo's marker makes the stand-in engine (examples/kiln-agent) stage an
# action and park when run with `--approvals park`.
#
# Standard output is two lines, "goal <id>" and "todo <id>", for scripts to
# read. An existing LEDGER is never touched: the script refuses it. Needs
# the sqlite3 program.
set -euo pipefail

die() {
  echo "try-ledger: $*" >&2
  exit 2
}

[[ $# == 2 && -n $1 && -n $2 ]] || die "usage: bash examples/try-ledger.sh LEDGER PROJECT_DIR"
ledger=$1
command -v sqlite3 >/dev/null || die "needs the \`sqlite3\` program — install it (Debian: apt-get install sqlite3)"
[[ ! -e $ledger ]] || die "$ledger already exists — this makes new ledgers only; pick a path that does not exist"

mkdir -p "$(dirname "$ledger")" "$2"
# Items name their project by its absolute path.
project=$(cd "$2" && pwd)
schema="$(dirname "$0")/ledger-schema.sql"
goal=a1b2c3d4-0001-4000-8000-000000000001
todo=e5f6a7b8-0002-4000-8000-000000000002

# The one value from outside, the project path, goes in as an SQL literal
# with its quotes doubled.
sql_text() { printf "'%s'" "${1//\'/\'\'}"; }
key=$(sql_text "$project")

sqlite3 "$ledger" < "$schema"
sqlite3 "$ledger" <<SQL
INSERT INTO project_goals (id, project_key, text, acceptance_criteria, origin_host, created_at, updated_at)
  VALUES ('$goal', $key, 'Add a --version flag to the CLI',
          '\`demo-app --version\` prints the version and exits 0', 'laptop',
          strftime('%s', 'now') + 0.0, strftime('%s', 'now') + 0.0);
INSERT INTO project_todos (id, project_key, text, origin_host, created_at, updated_at)
  VALUES ('$todo', $key, 'Rotate the staging API key [needs-approval]', 'laptop',
          strftime('%s', 'now') + 0.0, strftime('%s', 'now') + 0.0);
SQL
printf 'goal %s\ntodo %s\n' "$goal" "$todo"
