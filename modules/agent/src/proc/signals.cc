#include "proc/signals.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace proc {

namespace {

std::atomic<pid_t> forward_group{0};
std::atomic<int> pending{0};
std::atomic<bool> suspend_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "written from a signal handler");
static_assert(std::atomic<pid_t>::is_always_lock_free, "read from a signal handler");
static_assert(std::atomic<int>::is_always_lock_free, "written from a signal handler");

constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Runs in signal context: only async-signal-safe calls.
void forward_or_die(int sig) {
  const int saved_errno = errno;
  const pid_t group = forward_group.load();
  if (group > 0) {
    kill(-group, sig);
    int none = 0;
    pending.compare_exchange_strong(none, sig);
    errno = saved_errno;
    return;
  }
  // The signal is blocked while we run; re-raised with the default action
  // restored, it ends this process as soon as the handler returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  errno = saved_errno;
}

void note_suspend(int) { suspend_requested.store(true); }

void set_suspend_action(void (*action)(int), struct sigaction* saved) {
  struct sigaction act {};
  act.sa_handler = action;
  sigemptyset(&act.sa_mask);
  sigaction(SIGTSTP, &act, saved);
}

}  // namespace

SuspendRequests::SuspendRequests() {
  struct sigaction current {};
  if (sigaction(SIGTSTP, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
  suspend_requested.store(false);
  set_suspend_action(note_suspend, &saved_);
  installed_ = true;
}

SuspendRequests::~SuspendRequests() {
  if (installed_) sigaction(SIGTSTP, &saved_, nullptr);
}

bool SuspendRequests::take() { return suspend_requested.exchange(false); }

void stop_self() {
  // Not while SIGTSTP is ignored (as it was given to us): then we cannot
  // be suspended, as any program started so.
  struct sigaction current {};
  if (sigaction(SIGTSTP, nullptr, &current) != 0 || current.sa_handler != note_suspend) return;
  // The default action, raised with SIGTSTP unblocked in this thread, stops
  // every thread before kill() returns; SIGCONT lets them all go on.
  set_suspend_action(SIG_DFL, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  sigset_t saved;
  pthread_sigmask(SIG_UNBLOCK, &set, &saved);
  kill(getpid(), SIGTSTP);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  set_suspend_action(note_suspend, nullptr);
}

void install_forwarding_handlers() {
  for (const int sig : kForwarded) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = forward_or_die;
    sigemptyset(&act.sa_mask);
    for (const int other : kForwarded) sigaddset(&act.sa_mask, other);
    sigaction(sig, &act, nullptr);
  }
}

void set_forward_group(pid_t pgid) { forward_group.store(pgid); }

int take_interrupt() { return pending.exchange(0); }

void end_by_signal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  kill(getpid(), sig);
  // Not reached unless the signal's default is to be ignored.
  _exit(128 + sig);
}

HeldArrivals take_held_signals() {
  HeldArrivals arrived;
  sigset_t pending;
  if (sigpending(&pending) != 0) return arrived;
  // Each one pending is taken by sigwait, which returns at once for it.
  const auto take = [&](int sig) {
    if (sigismember(&pending, sig) != 1) return false;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    int got = 0;
    return sigwait(&one, &got) == 0;
  };
  for (const int sig : kForwarded) {
    if (take(sig) && arrived.interrupt == 0) arrived.interrupt = sig;
  }
  arrived.suspend = take(SIGTSTP);
  if (SuspendRequests::take()) arrived.suspend = true;
  return arrived;
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGKILL: return "SIGKILL";
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    default: return "signal " + std::to_string(sig);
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

}  // namespace proc
