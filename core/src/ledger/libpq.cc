#include "ledger/libpq.h"

#include <dlfcn.h>

#include <mutex>

namespace ledger {

std::expected<const Libpq*, std::string> load_libpq() {
  static Libpq api;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      error = std::string("the PostgreSQL client library is not installed (") + dlerror() +
              ") — install libpq5";
      return;
    }
#define KESTREL_LIBPQ_LOAD(name)                                                        \
  api.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                 \
  if (api.name == nullptr && error.empty()) error = "libpq.so.5 lacks " #name;
    KESTREL_LIBPQ_FUNCTIONS(KESTREL_LIBPQ_LOAD)
#undef KESTREL_LIBPQ_LOAD
  });
  if (!error.empty()) return std::unexpected(error);
  return &api;
}

}  // namespace ledger
