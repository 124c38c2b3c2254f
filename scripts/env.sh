# Sourced by the other scripts (bash 3.2 and later: macOS's own bash runs
# them too). What differs between Debian, macOS and FreeBSD in how a build
# is set up, so each script says it once.

# How many jobs to build and test with: the processors online.
kestrel_jobs() {
  getconf _NPROCESSORS_ONLN 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2
}

# The first of the named programs on PATH, or nothing (status 1). Used for
# the compiler, whose name carries a version on Debian (clang-19) and none
# on macOS and FreeBSD (clang).
kestrel_first_program() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then
      echo "$name"
      return 0
    fi
  done
  return 1
}

# Homebrew's libpq and postgresql@15 are keg-only: not on the search paths
# pkg-config and the shell use. Put them there (macOS only; a no-op
# elsewhere or without Homebrew).
kestrel_keg_paths() {
  command -v brew >/dev/null 2>&1 || return 0
  local prefix
  if prefix=$(brew --prefix libpq 2>/dev/null) && [ -d "$prefix/lib/pkgconfig" ]; then
    export PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
  fi
  if prefix=$(brew --prefix postgresql@15 2>/dev/null) && [ -d "$prefix/bin" ]; then
    export PATH="$prefix/bin:$PATH"
  fi
  return 0
}
