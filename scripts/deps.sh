#!/usr/bin/env bash
# Installs the packages the build, the tests and the demo need, skipping the
# package manager entirely when everything is already there: apt on Debian,
# Homebrew on macOS, pkg on FreeBSD. CI runs the Debian branch; the other two
# follow those systems' package names and have not run on such a machine yet.
set -euo pipefail

bench=${KESTREL_BENCH_DEPS:-}

debian() {
  local packages=(cmake ninja-build g++ pkg-config libsqlite3-dev sqlite3 nlohmann-json3-dev
                  googletest libgtest-dev libbenchmark-dev hostname
                  libpq-dev postgresql-15
                  # the portable build CI runs beside the g++ one: clang on
                  # libc++, with the sanitizer runtimes (GoogleTest is built
                  # for it from the googletest package's sources)
                  clang-19 libc++-19-dev libc++abi-19-dev libclang-rt-19-dev
                  # the terminal, job-control, shell-completion, manual-page
                  # and package tests (lintian checks the .deb as Debian would)
                  python3 tmux zsh fish less mandoc groff-base dpkg-dev file lintian)
  if [[ $bench == 1 ]]; then packages+=(hyperfine time); fi
  # The Claude Code test installs the pinned CLI with npm and runs its
  # Messages API stand-in on node. Debian's npm brings both; a node from
  # elsewhere that already provides npm is left alone.
  if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi
  # The ledger tests, and the ledger bench, through a connection pooler in
  # transaction mode.
  packages+=(pgbouncer)

  local missing=() p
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
}

# macOS: Xcode's command-line tools give the compiler (Apple clang, libc++),
# make, less, mandoc and zsh; the rest comes from Homebrew, as the user who
# owns it (not root).
homebrew() {
  local formulae=(cmake ninja pkgconf sqlite nlohmann-json googletest
                  libpq postgresql@15 pgbouncer
                  python tmux fish groff node)
  if [[ $bench == 1 ]]; then formulae+=(google-benchmark hyperfine); fi
  local missing=() f
  for f in "${formulae[@]}"; do
    brew list --formula "$f" >/dev/null 2>&1 || missing+=("$f")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}" >&2
    brew install "${missing[@]}"
  fi
  # libpq and postgresql@15 are keg-only: off the default search paths.
  local pq pg
  pq=$(brew --prefix libpq)
  pg=$(brew --prefix postgresql@15)
  echo "deps.sh: before cmake, export PKG_CONFIG_PATH=\"$pq/lib/pkgconfig:\$PKG_CONFIG_PATH\"" \
       "PATH=\"$pg/bin:\$PATH\"" >&2
}

# FreeBSD: the base system gives the compiler (clang, libc++), less, mandoc
# and hostname; bash itself is a package (install it first to run this).
freebsd() {
  local packages=(cmake ninja pkgconf sqlite3 nlohmann-json googletest
                  postgresql15-client postgresql15-server pgbouncer
                  python3 tmux zsh fish groff node npm)
  if [[ $bench == 1 ]]; then packages+=(benchmark hyperfine); fi
  local missing=() p
  for p in "${packages[@]}"; do
    pkg info -e "$p" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}" >&2
    pkg install -y "${missing[@]}"
  fi
}

case "$(uname -s)" in
  Darwin) homebrew ;;
  FreeBSD) freebsd ;;
  *) debian ;;
esac
