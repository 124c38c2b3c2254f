#include "proc/group.h"

#include <signal.h>

#include <thread>

namespace proc {

namespace {

constexpr std::chrono::milliseconds kGroupPoll{10};
// SIGKILL is delivered when the target next runs; on a loaded machine a
// member can linger for a moment after kill() returns. We wait that long at
// most, so that a run never reports its end while its group still works.
constexpr std::chrono::seconds kKilledWait{2};

}  // namespace

bool group_alive(pid_t pgid) { return kill(-pgid, 0) == 0; }

void kill_group_at(pid_t pgid, std::chrono::steady_clock::time_point until) {
  while (group_alive(pgid)) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(-pgid, SIGKILL);
      const auto gone_by = std::chrono::steady_clock::now() + kKilledWait;
      while (group_alive(pgid) && std::chrono::steady_clock::now() < gone_by) {
        std::this_thread::sleep_for(kGroupPoll);
      }
      return;
    }
    std::this_thread::sleep_for(kGroupPoll);
  }
}

void end_leftovers(pid_t pgid, int first) {
  if (!group_alive(pgid)) return;
  if (first != 0) kill(-pgid, first);
  kill(-pgid, SIGCONT);  // a stopped member acts on a signal only once continued
  kill_group_at(pgid, std::chrono::steady_clock::now() + kKillGrace);
}

}  // namespace proc
