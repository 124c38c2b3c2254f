// A blocking library call waited for under a deadline. libpq has calls
// that take no deadline of their own (a name look-up inside a connect, the
// cancel request before libpq 17); a run must not hang on them when the
// network to the server stalls. The call runs on a thread of its own and
// the caller waits for it until the deadline; past it, the caller goes on
// and the thread, detached, finishes the call by itself and disposes of
// what it got.
//
// These threads belong to the ledger backend, not to a child's run: they
// touch no signal, terminal or child process, run with every signal
// blocked (so the run's own signal handling never lands on them), and hold
// nothing but the one call's own resources (a socket, a half-made
// connection). One ends as soon as its call returns; a call stuck on a
// black-holed path ends with the kernel's retransmission limit, or with
// the process.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace ledger {

// Runs `call` on a detached thread and waits for its value until
// `deadline`. Nothing once the deadline has passed (or no thread could be
// made); the value the call returns later goes to `dispose`.
template <class T, class Call, class Dispose>
std::optional<T> wait_detached(std::chrono::steady_clock::time_point deadline, Call call,
                               Dispose dispose) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool abandoned = false;
  };
  auto shared = std::make_shared<Shared>();
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    std::thread([shared, call = std::move(call), dispose = std::move(dispose)]() mutable {
      T value = call();
      std::unique_lock lock(shared->mutex);
      if (shared->abandoned) {
        lock.unlock();
        dispose(std::move(value));
        return;
      }
      shared->value = std::move(value);
      shared->ready.notify_one();
    }).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return std::nullopt;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  std::unique_lock lock(shared->mutex);
  if (!shared->ready.wait_until(lock, deadline, [&] { return shared->value.has_value(); })) {
    shared->abandoned = true;
    return std::nullopt;
  }
  return std::move(shared->value);
}

}  // namespace ledger
