#!/usr/bin/env bash
# Installs what building kestrel-agent needs, skipping the package manager
# entirely when everything is already there: apt on Debian, Homebrew on
# macOS, pkg on FreeBSD.
#
#   scripts/deps.sh          the build dependencies only (what the demo needs)
#   scripts/deps.sh --test   also the test toolchain (scripts/test.sh calls this)
#   KESTREL_BENCH_DEPS=1     also the benchmark tools
#
# CI runs the Debian branch; the other two follow those systems' package
# names and have not run on such a machine yet. Written for bash 3.2 (the
# one macOS ships) and later.
set -euo pipefail

tests=0
case "${1:-}" in
  --test) tests=1 ;;
  '') ;;
  *) echo "usage: scripts/deps.sh [--test]" >&2; exit 2 ;;
esac
bench=${KESTREL_BENCH_DEPS:-}

# Installs the missing ones of "$@" with the command in $install, after
# asking $installed about each.
install_missing() {
  local missing=() p
  for p in "$@"; do
    $installed "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}" >&2
    $install "${missing[@]}"
  fi
}

debian() {
  # The program: compiler, build tools, SQLite (and its shell, which the
  # demo lays out its ledger with), JSON, libpq's header and library.
  local packages=(cmake ninja-build g++ pkg-config libsqlite3-dev sqlite3 nlohmann-json3-dev
                  libpq-dev hostname)
  if ((tests)); then
    packages+=(googletest libgtest-dev postgresql-15 pgbouncer
               # the portable build CI runs beside the g++ one: clang on
               # libc++, with the sanitizer runtimes (GoogleTest is built
               # for it from the googletest package's sources)
               clang-19 libc++-19-dev libc++abi-19-dev libclang-rt-19-dev
               # the terminal, job-control, shell-completion (bash-completion
               # loads the installed script as a user's bash would), manual-page
               # and package tests (lintian checks the .deb as Debian would)
               python3 tmux zsh fish bash-completion less mandoc groff-base dpkg-dev file lintian)
    # The Claude Code test installs the pinned CLI with npm and runs its
    # Messages API stand-in on node. Debian's npm brings both; a node from
    # elsewhere that already provides npm is left alone.
    if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi
  fi
  if [[ $bench == 1 ]]; then packages+=(libbenchmark-dev hyperfine time); fi
  installed=debian_installed
  install=debian_install
  install_missing "${packages[@]}"
}
debian_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
debian_install() {
  # Only what was asked for when building alone; the test toolchain keeps
  # the packages' recommendations, which its tools are used with.
  local lean=()
  if ((!tests)); then lean=(--no-install-recommends); fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq ${lean[@]+"${lean[@]}"} "$@" </dev/null >/dev/null
}

# macOS: Xcode's command-line tools (Xcode 15 or later, for std::expected)
# give the compiler (Apple clang, libc++), SQLite, make, less, mandoc and
# zsh; the rest comes from Homebrew, as the user who owns it (not root).
# libpq and postgresql@15 are keg-only: the scripts put them on the search
# paths themselves (scripts/env.sh).
homebrew() {
  local formulae=(cmake ninja pkgconf nlohmann-json libpq)
  if ((tests)); then
    # bash: the completion tests need bash 4 or later (macOS ships 3.2);
    # flock: the Claude Code test's install lock (util-linux's, packaged).
    formulae+=(googletest postgresql@15 pgbouncer python tmux fish groff node bash flock)
  fi
  if [[ $bench == 1 ]]; then formulae+=(google-benchmark hyperfine); fi
  installed=homebrew_installed
  install="brew install"
  install_missing "${formulae[@]}"
}
homebrew_installed() { brew list --formula "$1"; }

# FreeBSD (14.0 or later): the base system gives the compiler (clang,
# libc++), less, mandoc and hostname; bash itself is a package (install it
# first to run this).
freebsd() {
  local packages=(cmake ninja pkgconf sqlite3 nlohmann-json postgresql15-client)
  if ((tests)); then
    packages+=(googletest postgresql15-server pgbouncer python3 tmux zsh fish groff node npm)
  fi
  if [[ $bench == 1 ]]; then packages+=(benchmark hyperfine); fi
  installed="pkg info -e"
  install="pkg install -y"
  install_missing "${packages[@]}"
}

case "$(uname -s)" in
  Darwin) homebrew ;;
  FreeBSD) freebsd ;;
  *) debian ;;
esac
