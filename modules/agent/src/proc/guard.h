// The guard of one run's process group: a small process, spawned by this
// one, that leads the group the child is started in and does nothing but
// wait. It is the dedicated kestrel-agent-guard program where one is
// installed (proc/guard_program.h), and otherwise a shell running two
// built-in commands, which every POSIX system has but which costs each run
// a shell's start. If kestrel-agent dies without standing it down (SIGKILL, the OOM
// killer), it notices at once, because the pipe only kestrel-agent writes
// to reaches its end, and ends the whole group with SIGKILL, itself
// included. Being a member itself, it cannot hit another group that reused
// the id.
//
// The guard ignores the job-control and interrupt signals the group gets
// (its children's Ctrl-C, our forwarded interrupts, SIGTTIN), so it stays
// for exactly as long as the run does; SIGSTOP and SIGCONT stop and
// continue it with the rest of the group.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>

#include "proc/unique_fd.h"

namespace proc {

class GroupGuard {
 public:
  // Which program guards the group.
  enum class Program { Dedicated, Shell };

  // Spawns the guard as the leader of a new process group; `program`
  // forces the one (tests), otherwise the dedicated one where it is
  // installed. Errors are errno values (ENOENT: no dedicated guard).
  static std::expected<GroupGuard, int> start(std::optional<Program> program = std::nullopt);

  GroupGuard(GroupGuard&& other) noexcept;
  GroupGuard& operator=(GroupGuard&&) = delete;
  GroupGuard(const GroupGuard&) = delete;
  GroupGuard& operator=(const GroupGuard&) = delete;
  ~GroupGuard() { stand_down(); }

  // The id of the run's process group (the guard's own pid).
  pid_t pgid() const { return pid_; }
  // The guard's own pid (the same number: it leads the group), for
  // signalling it alone.
  pid_t pid() const { return pid_; }

  // Ends and reaps the guard, leaving the rest of the group alone; from
  // then on the group id is ours only while the group has members.
  // Idempotent.
  void stand_down();

 private:
  GroupGuard(pid_t pid, UniqueFd lifeline) : pid_(pid), lifeline_(std::move(lifeline)) {}

  pid_t pid_ = -1;
  UniqueFd lifeline_;  // our end: its closing, by any death, wakes the guard
};

}  // namespace proc
