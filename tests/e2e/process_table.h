// The process table as the tests see it, read with
// `ps -A -o pid=,pgid=,stat=` (the same on Linux, macOS and the BSDs) so
// that no test reads /proc.
#pragma once

#include <sys/types.h>

#include <vector>

namespace e2e {

struct ProcessRow {
  pid_t pid = 0;
  pid_t pgid = 0;
  char state = 0;  // first letter of ps's STAT: R, S, T, Z, ...
};

// Every process now; throws when ps cannot be run.
std::vector<ProcessRow> process_table();

// Live (neither zombie nor gone) processes whose process group is `pgid`.
std::vector<pid_t> live_members(pid_t pgid);

// Whether `pid` is a live process: running or stopped, not a zombie.
bool alive(pid_t pid);

}  // namespace e2e
