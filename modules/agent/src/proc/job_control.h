// One run as a shell would keep a job, with kestrel-agent as the job's
// owner and the child's process group as the work inside it:
//
// - The child's group gets the terminal only when it stops for it
//   (SIGTTIN, SIGTTOU) while we hold the foreground; the status line is
//   then erased for good. Stopped for it while we are in the background
//   (started with `&`, after `bg`, or after the shell took the foreground
//   back because our job stopped), it waits until we are brought back.
//   Whether it holds the terminal is asked of the terminal at every look
//   (see proc/terminal.h), so an engine that takes it unasked counts too.
// - Ctrl-Z, whether it reaches us (we hold the foreground) or the child's
//   group holding the terminal, suspends the whole run: the child's group
//   is stopped (its guard alone goes on waiting, so that our death still
//   reaches the group), the terminal taken back and this process stopped,
//   so the shell shows one stopped job. Continued (fg or bg), the group
//   goes on and gets the terminal again if it held it and we are in the
//   foreground.
//
// Only the supervising thread calls it.
#pragma once

#include <sys/types.h>

#include "proc/status_line.h"
#include "proc/terminal.h"

namespace proc {

class JobControl {
 public:
  // `guard` is the pid of the group's guard (proc/guard.h), a member of
  // the group `pgid`.
  JobControl(Terminal& terminal, StatusLine& line, pid_t pid, pid_t pgid, pid_t guard)
      : terminal_(terminal), line_(line), pid_(pid), pgid_(pgid), guard_(guard) {}

  // One look at the run; cheap enough for every few tens of milliseconds.
  void step();

 private:
  void hand_over();
  void suspend();
  void stop_group();

  Terminal& terminal_;
  StatusLine& line_;
  pid_t pid_;    // the child, unreaped: its stops are reported to us
  pid_t pgid_;   // its group
  pid_t guard_;  // the group's guard
  bool wants_terminal_ = false;
};

}  // namespace proc
