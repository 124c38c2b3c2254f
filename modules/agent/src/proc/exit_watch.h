// Noticing the exit of one child without polling for it: a descriptor that
// becomes readable when the child may have ended, for the reader's poll
// set. Linux gives one per child (a pidfd). Elsewhere, and where the
// kernel refuses pidfds, a SIGCHLD handler writes a byte to a pipe of the
// watch's own; any child's change wakes it, and check() tells whether it
// was this child's end.
//
// Only a real exit or a death by signal counts: a stopped child (Ctrl-Z,
// SIGTTOU, kill -STOP) is still running, whatever the system's waitid
// reports. The child is never reaped here, so its pid (and the group id it
// may hold) stays ours until the caller reaps it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>

#include "proc/unique_fd.h"

namespace proc {

struct ExitStatus {
  int code;    // exit status, or -1 for a signal
  int signal;  // that signal, or 0
};

class ExitWatch {
 public:
  // How the end of a child is seen.
  enum class Means { Pidfd, Sigchld };

  // Watches `pid`, a child of ours that may already have ended; `means`
  // forces the way (tests), otherwise the best this system offers. Errors
  // are errno values.
  static std::expected<ExitWatch, int> open(pid_t pid, std::optional<Means> means = std::nullopt);

  ExitWatch(ExitWatch&& other) noexcept;
  ExitWatch& operator=(ExitWatch&&) = delete;
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  ~ExitWatch();

  // Poll it for POLLIN. It is readable at first, so that an exit before
  // the watch began is not missed.
  int fd() const;
  Means means() const { return slot_ < 0 ? Means::Pidfd : Means::Sigchld; }

  // Clears the wake-up and tells whether the child has ended: nullopt while
  // it runs (or is stopped). Call after fd() was readable; the child stays
  // unreaped.
  std::expected<std::optional<ExitStatus>, int> check();

 private:
  ExitWatch(pid_t pid, UniqueFd pidfd, int slot) : pid_(pid), pidfd_(std::move(pidfd)), slot_(slot) {}

  pid_t pid_ = -1;
  UniqueFd pidfd_;  // Means::Pidfd
  int slot_ = -1;   // Means::Sigchld: our pipe among the handler's
};

// Collects the exit status of `pid`, an exited or exiting child of ours.
// Only an exit or a death by signal ends the wait, never a stop.
void reap(pid_t pid);

}  // namespace proc
