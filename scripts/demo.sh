#!/usr/bin/env bash
# The whole system on a fresh machine, with no external engine installed:
# installs the packages, builds kestrel-agent into build/, then, in a
# throw-away fleet home, files a goal and a todo in a new ledger, lists the
# lanes, runs a prompt, works the goal to closed, parks the todo on an
# approval and resumes it, and shows the ledger rows afterwards.
#
# The engine is the bundled stand-in, examples/kiln-agent (no model, no
# network). KESTREL_DEMO_BUILD names another build directory. Only the
# build dependencies are installed and only the program is built: a fresh
# build directory is configured without the tests, an existing one is used
# as it is configured.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=${KESTREL_DEMO_BUILD:-build}
source scripts/env.sh

step() { printf '\n==> %s\n' "$*"; }

step "Packages and build ($build/)"
bash scripts/deps.sh
kestrel_keg_paths
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -G Ninja -DKESTREL_TESTS=OFF >/dev/null
fi
ninja -C "$build" kestrel-agent >/dev/null
agent="$repo/$build/modules/agent/kestrel-agent"

step "A throw-away fleet home, node 'demo-node', the stand-in engine first on PATH"
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
export HOME="$demo/home" KESTREL_HOME="$demo/home/.kestrel" KESTREL_NODE=demo-node
export PATH="$repo/examples:$PATH" XDG_DATA_HOME="$demo/home/.local/share"
unset KESTREL_LEDGER KESTREL_AGENT_SESSION
project="$demo/projects/demo-app"
mkdir -p "$KESTREL_HOME" "$project"
echo "fleet home: $KESTREL_HOME"

step "A ledger with one goal and one todo (as \`kestrel init\` would lay it out)"
ledger="$KESTREL_HOME/ledger.db"
{ read -r _ goal; read -r _ todo; } < <(bash "$repo/examples/try-ledger.sh" "$ledger" "$project")
sqlite3 -header -column "$ledger" \
  "SELECT 'goal' AS kind, id, status, text FROM project_goals
   UNION ALL SELECT 'todo', id, status, text FROM project_todos"

step "kestrel agent list — lanes and engines on this node"
"$agent" list

step "kestrel agent run kiln-agent — one prompt"
"$agent" run kiln-agent "How does a node claim a ledger item?"

step "kestrel agent work ${goal:0:8} — claim, brief the engine, close with evidence"
"$agent" work "${goal:0:8}" --tools rw

step "kestrel agent work ${todo:0:8} --approvals park — the engine stages an action and parks"
rc=0
parked=$("$agent" work "${todo:0:8}" --approvals park --json) || rc=$?
echo "$parked"
if [[ $rc != 3 ]]; then
  echo "expected the run to park (exit status 3), got $rc" >&2
  exit 1
fi
action=$(sed -n 's/.*"action_id":"\([^"]*\)".*/\1/p' <<<"$parked")
session=$(sed -n 's/.*"session_id":"\([^"]*\)".*/\1/p' <<<"$parked")
echo "exit status 3; the todo stays claimed by demo-node while the operator decides"

step "kestrel agent work ${todo:0:8} --resume-action $action --session $session --decision approve"
"$agent" work "${todo:0:8}" --resume-action "$action" --session "$session" --decision approve

step "The ledger afterwards"
sqlite3 -header -column "$ledger" \
  "SELECT 'goal' AS kind, substr(id, 1, 8) AS ref, status, claimed_by_node, shipped_by, shipped_at
     FROM project_goals
   UNION ALL SELECT 'todo', substr(id, 1, 8), status, claimed_by_node, shipped_by, shipped_at
     FROM project_todos"
echo
echo "evidence stored with the goal:"
sqlite3 "$ledger" "SELECT assessment_note FROM project_goals WHERE id = '$goal'"

step "Done: every step ran on the stand-in engine"
