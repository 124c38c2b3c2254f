#include "proc/signals.h"

#include <signal.h>

#include <atomic>
#include <cerrno>

namespace proc {

namespace {

std::atomic<pid_t> forward_group{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read from a signal handler");

constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP};

// Runs in signal context: only async-signal-safe calls.
void forward_then_die(int sig) {
  const int saved_errno = errno;
  const pid_t group = forward_group.load();
  if (group > 0) kill(-group, sig);
  // The signal is blocked while we run; re-raised with the default action
  // restored, it ends this process as soon as the handler returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  errno = saved_errno;
}

}  // namespace

void install_forwarding_handlers() {
  for (const int sig : kForwarded) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = forward_then_die;
    sigemptyset(&act.sa_mask);
    for (const int other : kForwarded) sigaddset(&act.sa_mask, other);
    sigaction(sig, &act, nullptr);
  }
}

void keep_children_waitable() {
  struct sigaction current {};
  if (sigaction(SIGCHLD, nullptr, &current) != 0) return;
  if (current.sa_handler != SIG_IGN && !(current.sa_flags & SA_NOCLDWAIT)) return;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, nullptr);
}

void set_forward_group(pid_t pgid) { forward_group.store(pgid); }

}  // namespace proc
