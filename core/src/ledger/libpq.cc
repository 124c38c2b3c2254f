#include "ledger/libpq.h"

#include <dlfcn.h>

#include <mutex>

#include "kestrel_platform.h"

namespace ledger {

std::vector<std::string> libpq_candidates(const std::string& configured_dir) {
  // The ELF name first, then the Mach-O one: a name of the other kind
  // simply fails to load, so one list serves every system.
  const char* const names[] = {"libpq.so.5", "libpq.5.dylib"};
  std::vector<std::string> out;
  if (!configured_dir.empty()) {
    for (const char* name : names) out.push_back(configured_dir + "/" + name);
  }
  for (const char* name : names) out.emplace_back(name);
  return out;
}

std::expected<void*, std::string> open_first(const std::vector<std::string>& candidates) {
  std::string error = "no candidate";
  for (const std::string& path : candidates) {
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
    auto handle = open_first(libpq_candidates(KESTREL_LIBPQ_DIR));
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
