#include "ledger/libpq.h"

#include <dlfcn.h>

#include <mutex>
#include <string_view>

#include "kestrel_platform.h"

namespace ledger {

std::vector<std::string> libpq_candidates(const std::string& configured_dir,
                                          std::string_view system_dirs) {
  // The ELF name first, then the Mach-O one: a name of the other kind
  // simply fails to load, so one list serves every system.
  const char* const names[] = {"libpq.so.5", "libpq.5.dylib"};
  std::vector<std::string> out;
  const auto add_dir = [&](std::string_view dir) {
    // Only absolute directories: a relative one would be looked up from
    // wherever the run was started.
    if (dir.empty() || dir.front() != '/') return;
    for (const char* name : names) out.push_back(std::string(dir) + "/" + name);
  };
  add_dir(configured_dir);
  while (!system_dirs.empty()) {
    const std::size_t colon = system_dirs.find(':');
    add_dir(system_dirs.substr(0, colon));
    system_dirs.remove_prefix(colon == std::string_view::npos ? system_dirs.size() : colon + 1);
  }
  return out;
}

std::expected<void*, std::string> open_first(const std::vector<std::string>& candidates) {
  std::string error = "no candidate";
  for (const std::string& path : candidates) {
    // A bare name would be searched for, by Apple's loader in the working
    // directory too: never one here.
    if (path.empty() || path.front() != '/') continue;
    if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    const char* why = dlerror();
    error = why != nullptr ? why : path + ": cannot be loaded";
  }
  return std::unexpected(error);
}

std::expected<const Libpq*, std::string> load_libpq() {
  static Libpq api;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    auto handle = open_first(libpq_candidates(KESTREL_LIBPQ_DIR, KESTREL_LIBPQ_SYSTEM_DIRS));
    if (!handle) {
      error = "the PostgreSQL client library is not installed (" + handle.error() + ") — " +
              KESTREL_LIBPQ_HINT;
      return;
    }
#define KESTREL_LIBPQ_LOAD(name)                                                        \
  api.name = reinterpret_cast<decltype(&::name)>(dlsym(*handle, #name));                \
  if (api.name == nullptr && error.empty()) error = "the loaded libpq lacks " #name;
    KESTREL_LIBPQ_FUNCTIONS(KESTREL_LIBPQ_LOAD)
#undef KESTREL_LIBPQ_LOAD
  });
  if (!error.empty()) return std::unexpected(error);
  return &api;
}

}  // namespace ledger
