// What is left of a run's process group once the child has exited and the
// group's guard (proc/guard.h) has stood down, and ending it. From then on
// the group id stays ours exactly as long as anyone is left in the group (no
// new group can take an id that a live group still holds), so "is anyone
// left" is one kill(0) away instead of a walk over the process table.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace proc {

// The grace between the first signal to a group and SIGKILL.
inline constexpr std::chrono::milliseconds kKillGrace{300};

// Whether any process is left in the group `pgid`, its guard gone.
bool group_alive(pid_t pgid);

// SIGKILL to what is left of the group once `until` has come; returns
// early when the group empties first.
void kill_group_at(pid_t pgid, std::chrono::steady_clock::time_point until);

// Ends what is left of the group: `first` (0 when its members were already
// signalled) and SIGCONT, then SIGKILL after the grace. Returns at once
// when the group is empty.
void end_leftovers(pid_t pgid, int first);

}  // namespace proc
