#!/bin/sh
# Makes the Claude Code CLI pinned by package-lock.json (next to this file)
# ready for the end-to-end test and prints the path of its `claude` program.
#
# The first call installs it with `npm ci`, which checks every downloaded
# package against the lock file's integrity hashes, into a cache directory
# that outlives build trees:
#   $KESTREL_TEST_CACHE, else ${XDG_CACHE_HOME:-$HOME/.cache}/kestrel-agent.
# Later calls only check the installed version. Concurrent calls wait on a
# lock; a half-finished install is never visible under the final name.
#
# Exit status: 0 ready (path on standard output); 77 npm cannot reach its
# registry, so the test is to be skipped (the reason on standard error); any
# other status is a failure.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
version=$(sed -n 's/.*"@anthropic-ai\/claude-code": "\([^"]*\)".*/\1/p' "$here/package.json")
cache=${KESTREL_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrel-agent}
dir=$cache/claude-code-$version
program=$dir/node_modules/.bin/claude

ready() {
  [ -x "$program" ] && "$program" --version 2>/dev/null | grep -q "^$version "
}

mkdir -p "$cache"
# util-linux's flock(1) where there is one (Debian; Homebrew's `flock` on
# macOS); FreeBSD's base system has lockf(1), under which the script runs
# again as a whole.
if command -v flock >/dev/null 2>&1; then
  exec 9>"$cache/claude-code.lock"
  flock 9
elif [ -z "${KESTREL_INSTALL_LOCKED:-}" ] && command -v lockf >/dev/null 2>&1; then
  KESTREL_INSTALL_LOCKED=1 exec lockf -k "$cache/claude-code.lock" "$0" "$@"
elif [ -z "${KESTREL_INSTALL_LOCKED:-}" ]; then
  echo "install.sh: neither flock nor lockf is installed (scripts/deps.sh --test installs flock)" >&2
  exit 1
fi

if ready; then
  echo "$program"
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "install.sh: npm is not installed (scripts/deps.sh installs it)" >&2
  exit 1
fi
# Only an unreachable registry is a reason to skip; every later failure of
# the install is a real one.
if ! npm ping --fetch-retries=1 --fetch-timeout=30000 --loglevel=error >/dev/null 2>&1; then
  echo "install.sh: npm cannot reach its registry ($(npm config get registry)); the Claude Code" \
       "test is skipped" >&2
  exit 77
fi

tmp=$(mktemp -d "$cache/claude-code-$version.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cp "$here/package.json" "$here/package-lock.json" "$tmp/"
echo "install.sh: installing @anthropic-ai/claude-code $version into $dir" >&2
(cd "$tmp" && npm ci --no-audit --no-fund --loglevel=error >&2)
rm -rf "$dir"
mv "$tmp" "$dir"
trap - EXIT
if ! ready; then
  echo "install.sh: $program does not report version $version after the install" >&2
  exit 1
fi
echo "$program"
