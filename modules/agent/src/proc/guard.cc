#include "proc/guard.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "proc/guard_program.h"
#include "proc/spawn_plan.h"
#include "util/pipe.h"

namespace proc {

namespace {

// The fallback guard's whole life, as a program any POSIX system has
// (guard/guard.c does the same in C): wait on the lifeline (its standard
// input) and, at its end without a word, end the group. It starts with every signal blocked (see start), and ignores the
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
  // forward to the group must not end the guard before it has set the
  // signal aside.
  sigset_t all;
  sigfillset(&all);
  rc = posix_spawnattr_setflags(&plan.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&plan.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&plan.attr, &all);
  return rc;
}

// The guard started by `path` with `argv`; its pid, or the errno.
std::expected<pid_t, int> spawn_guard(const char* path, char* const argv[], const SpawnPlan& plan) {
  char* envp[] = {nullptr};
  pid_t pid = -1;
  if (const int rc = posix_spawn(&pid, path, &plan.actions, &plan.attr, argv, envp); rc != 0) {
    return std::unexpected(rc);
  }
  return pid;
}

// The dedicated guard: a few system calls in C, statically linked where the
// system allows, so its start is an exec and little more.
std::expected<pid_t, int> spawn_dedicated(const SpawnPlan& plan) {
  const std::optional<std::string>& program = guard_program();
  if (!program) return std::unexpected(ENOENT);
  char arg0[] = "kestrel-agent-guard";
  char* argv[] = {arg0, nullptr};
  return spawn_guard(program->c_str(), argv, plan);
}

std::expected<pid_t, int> spawn_shell(const SpawnPlan& plan) {
  char arg0[] = "sh";
  char arg1[] = "-c";
  std::string script = kGuardScript;
  char* argv[] = {arg0, arg1, script.data(), nullptr};
  return spawn_guard("/bin/sh", argv, plan);
}

// A dedicated guard that was there when looked for but cannot be started
// now (removed by an upgrade meanwhile) gives way to the shell.
bool gone(int err) { return err == ENOENT || err == EACCES || err == ENOEXEC || err == ENOTDIR; }

}  // namespace

std::expected<GroupGuard, int> GroupGuard::start(std::optional<Program> program) {
  int fds[2];
  if (const int err = util::cloexec_pipe(fds); err != 0) return std::unexpected(err);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  SpawnPlan plan;
  if (const int rc = configure(plan, read_end.get()); rc != 0) return std::unexpected(rc);
  // Spawned, not forked: a fork would copy the page tables of everything
  // this process has mapped, and every later write of ours would fault a
  // page in two while the guard lives; spawning costs neither.
  std::expected<pid_t, int> pid = std::unexpected(ENOENT);
  if (program != Program::Shell) {
    pid = spawn_dedicated(plan);
    if (!pid && (program == Program::Dedicated || !gone(pid.error()))) {
      return std::unexpected(pid.error());
    }
  }
  if (!pid) pid = spawn_shell(plan);
  if (!pid) return std::unexpected(pid.error());
  return GroupGuard(*pid, std::move(write_end));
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
