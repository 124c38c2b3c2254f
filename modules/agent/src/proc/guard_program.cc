/*
 * Finds the guard program beside this one. The running executable's path comes from whatever the
 * platform offers, and only an absolute path is accepted. Two spots are tried against its
 * directory: the installed libexec path first, then the same directory. The answer is worked out
 * once per process and cached.
 */
#include "proc/guard_program.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "kestrel_platform.h"

#if KESTREL_HAVE_NSGETEXECUTABLEPATH
#include <mach-o/dyld.h>
#include <stdint.h>

#include <memory>
#elif KESTREL_HAVE_KERN_PROC_PATHNAME
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

#ifndef KESTREL_GUARD_FROM_BIN
#define KESTREL_GUARD_FROM_BIN "../libexec/kestrel-agent/kestrel-agent-guard"
#endif

namespace proc {

namespace {

constexpr const char* kGuardName = "kestrel-agent-guard";

// The path the system gives for this program's file, symlinks resolved.
std::optional<std::string> reported_executable() {
#if KESTREL_HAVE_NSGETEXECUTABLEPATH
  // The path it was started by, which may lead through symlinks.
  uint32_t size = 0;
  // The first call fails but stores the needed size, so the second call gets a buffer that fits.
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return std::nullopt;
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  if (!real) return std::nullopt;
  return std::string(real.get());
#elif KESTREL_HAVE_KERN_PROC_PATHNAME
  int mib[] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
  char path[PATH_MAX];
  size_t size = sizeof path;
  if (sysctl(mib, 4, path, &size, nullptr, 0) != 0) return std::nullopt;
  return std::string(path);
#else
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  // readlink adds no terminator, and a result that fills the whole buffer may be cut short, so it
  // is refused.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return std::nullopt;
  return std::string(path, static_cast<size_t>(n));
#endif
}

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::optional<std::string> find_guard() {
  const auto self = own_executable();
  if (!self) return std::nullopt;
  // The trailing slash is kept: "/usr/bin/kestrel-agent" gives "/usr/bin/".
  const std::string dir = self->substr(0, self->rfind('/') + 1);
  for (const std::string& candidate : {dir + KESTREL_GUARD_FROM_BIN, dir + kGuardName}) {
    if (executable(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> own_executable() {
  const auto reported = reported_executable();
  if (!reported || reported->empty() || reported->front() != '/') return std::nullopt;
  return reported;
}

const std::optional<std::string>& guard_program() {
  // A guard removed after this lookup is still returned here; GroupGuard::start then falls back to
  // the shell.
  static const std::optional<std::string> found = find_guard();
  return found;
}

}  // namespace proc
