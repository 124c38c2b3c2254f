// What is left of a child's process group, and ending it. The group id is
// safe to signal only while its leader is unreaped; every caller holds the
// leader unreaped (exited or not) while it calls these.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace proc {

// The grace between the first signal to a group and SIGKILL.
inline constexpr std::chrono::milliseconds kKillGrace{300};

// Whether a live process other than the leader `pgid` is in the group.
// Unknowable (no /proc) counts as yes.
bool group_has_others(pid_t pgid);

// SIGKILL to the group once no member but the leader is left or `until`
// has come, whichever is first.
void kill_group_at(pid_t pgid, std::chrono::steady_clock::time_point until);

// Ends what remains of the group besides its exited leader: `first` (0 for
// none, when the members were already signalled) to the group, then, once
// the group is empty or the grace is over, SIGKILL. Returns at once when no
// other member is left.
void end_leftovers(pid_t pgid, int first);

}  // namespace proc
