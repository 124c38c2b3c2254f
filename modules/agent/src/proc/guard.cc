#include "proc/guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace proc {

namespace {

// The guard's whole life. It runs in a fork of a threaded process, so it
// makes only async-signal-safe calls.
[[noreturn]] void guard_body(int lifeline) {
  setpgid(0, 0);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(sig, &ignore, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // Nothing of ours is held open by the guard: not the terminal, not the
  // ledger, not the write end of its own lifeline.
  if (dup2(lifeline, STDIN_FILENO) < 0) kill(0, SIGKILL);
  if (syscall(SYS_close_range, STDIN_FILENO + 1, UINT_MAX, 0) != 0) {
    for (int fd = STDIN_FILENO + 1; fd < 1024; ++fd) close(fd);
  }

  char byte;
  ssize_t n;
  while ((n = read(STDIN_FILENO, &byte, 1)) < 0 && errno == EINTR) {
  }
  // The end of the pipe without a word: kestrel-agent is gone.
  if (n == 0) kill(0, SIGKILL);
  _exit(0);
}

}  // namespace

std::expected<GroupGuard, int> GroupGuard::start() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const pid_t pid = fork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) guard_body(read_end.get());
  // Also here, so the group exists before the child is started into it,
  // whichever of the two runs first.
  setpgid(pid, pid);
  return GroupGuard(pid, std::move(write_end));
}

GroupGuard::GroupGuard(GroupGuard&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), lifeline_(std::move(other.lifeline_)) {}

void GroupGuard::stand_down() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  lifeline_.reset();
}

}  // namespace proc
