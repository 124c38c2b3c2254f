#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need,
# skipping apt entirely when everything is already there.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libsqlite3-dev sqlite3 nlohmann-json3-dev
          googletest libgtest-dev libbenchmark-dev hostname
          libpq-dev postgresql-15
          # the terminal, job-control, shell-completion, manual-page and package
          # tests (lintian checks the .deb as Debian would)
          python3 tmux zsh fish less mandoc groff-base dpkg-dev file lintian)
if [[ "${KESTREL_BENCH_DEPS:-}" == 1 ]]; then packages+=(hyperfine time); fi
# The Claude Code test installs the pinned CLI with npm and runs its Messages
# API stand-in on node. Debian's npm brings both; a node from elsewhere that
# already provides npm is left alone.
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi
# The ledger tests, and the ledger bench, through a connection pooler in
# transaction mode.
packages+=(pgbouncer)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" </dev/null >/dev/null
fi
