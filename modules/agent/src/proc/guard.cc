#include "proc/guard.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "proc/spawn_plan.h"
#include "util/pipe.h"

namespace proc {

namespace {

// The guard's whole life, as a program any POSIX system has: wait on the
// lifeline (its standard input) and, at its end without a word, end the
// group. It starts with every signal blocked (see start), and ignores the
// ones the group gets so that they stay harmless once a shell unblocks
// them; SIGSTOP and SIGCONT cannot be caught and act on it with the group.
constexpr const char* kGuardScript =
    "trap '' INT TERM HUP QUIT TSTP TTIN TTOU PIPE; read -r line || kill -9 0";

int configure(SpawnPlan& plan, int lifeline) {
  // Nothing of ours on its standard streams: not the terminal, so that it
  // never holds it open, and not our output.
  int rc = posix_spawn_file_actions_adddup2(&plan.actions, lifeline, STDIN_FILENO);
  if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(&plan.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&plan.actions, STDOUT_FILENO, STDERR_FILENO);
  if (rc != 0) return rc;
  // Every signal blocked from the first instruction: an interrupt we
  // forward to the group must not end the guard before its shell has set
  // the signal aside.
  sigset_t all;
  sigfillset(&all);
  rc = posix_spawnattr_setflags(&plan.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&plan.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&plan.attr, &all);
  return rc;
}

}  // namespace

std::expected<GroupGuard, int> GroupGuard::start() {
  int fds[2];
  if (const int err = util::cloexec_pipe(fds); err != 0) return std::unexpected(err);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  SpawnPlan plan;
  if (const int rc = configure(plan, read_end.get()); rc != 0) return std::unexpected(rc);
  // Spawned, not forked: a fork would copy the page tables of everything
  // this process has mapped, and every later write of ours would fault a
  // page in two while the guard lives; spawning costs neither, and the
  // shell is the one small program every system has.
  char arg0[] = "sh";
  char arg1[] = "-c";
  std::string script = kGuardScript;
  char* argv[] = {arg0, arg1, script.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  if (const int rc = posix_spawn(&pid, "/bin/sh", &plan.actions, &plan.attr, argv, envp); rc != 0) {
    return std::unexpected(rc);
  }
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
