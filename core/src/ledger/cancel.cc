#include "ledger/cancel.h"

#include <dlfcn.h>
#include <poll.h>

#include <algorithm>

#include "ledger/detached.h"
#include "ledger/libpq.h"

namespace ledger {
namespace {

using Clock = std::chrono::steady_clock;

// Only reached once a server ledger was opened, which loaded the library.
const Libpq& pq() {
  static const Libpq& api = **load_libpq();
  return api;
}

// libpq 17's cancel calls, declared here: the headers of an older libpq,
// which the program is built against, lack them. The cancel connection is
// opaque.
struct NonblockingCancel {
  void* (*create)(PGconn*) = nullptr;
  int (*start)(void*) = nullptr;
  PostgresPollingStatusType (*poll)(void*) = nullptr;
  int (*socket)(const void*) = nullptr;
  void (*finish)(void*) = nullptr;
};

template <class Fn>
void find(void* library, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(library, name));
}

// The calls of the libpq already loaded (found through one of its
// functions, whatever its file name), or nothing before libpq 17.
const NonblockingCancel* nonblocking_cancel() {
  static const NonblockingCancel api = [] {
    NonblockingCancel found;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(pq().PQcancel), &info) == 0 || info.dli_fname == nullptr) {
      return found;
    }
    void* library = dlopen(info.dli_fname, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (library == nullptr) return found;
    find(library, "PQcancelCreate", found.create);
    find(library, "PQcancelStart", found.start);
    find(library, "PQcancelPoll", found.poll);
    find(library, "PQcancelSocket", found.socket);
    find(library, "PQcancelFinish", found.finish);
    return found;
  }();
  const bool complete = api.create && api.start && api.poll && api.socket && api.finish;
  return complete ? &api : nullptr;
}

bool socket_ready(int socket, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || socket < 0) return false;
    pollfd fd{socket, events, 0};
    if (::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) > 0) return true;
  }
}

bool cancel_polled(const NonblockingCancel& api, PGconn* conn, Clock::time_point deadline) {
  void* cancel = api.create(conn);
  if (cancel == nullptr) return false;
  bool sent = false;
  if (api.start(cancel) != 0) {
    // As after PQconnectStart: first wait to write.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    for (;;) {
      if (state == PGRES_POLLING_OK) {
        sent = true;
        break;
      }
      if (state == PGRES_POLLING_FAILED) break;
      const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      if (!socket_ready(api.socket(cancel), events, deadline)) break;
      state = api.poll(cancel);
    }
  }
  api.finish(cancel);
  return sent;
}

}  // namespace

bool cancel_until(PGconn* conn, Clock::time_point deadline) {
  if (const NonblockingCancel* api = nonblocking_cancel()) return cancel_polled(*api, conn, deadline);
  PGcancel* cancel = pq().PQgetCancel(conn);
  if (cancel == nullptr) return false;
  return wait_detached<bool>(
             deadline,
             [cancel] {
               char ignored[256];
               const bool sent = pq().PQcancel(cancel, ignored, sizeof ignored) == 1;
               pq().PQfreeCancel(cancel);
               return sent;
             },
             [](bool) {})
      .value_or(false);
}

}  // namespace ledger
