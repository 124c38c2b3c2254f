// Interrupts that reach kestrel-agent (SIGINT, SIGTERM, SIGHUP, SIGQUIT)
// while a child runs are passed on to the child's process group and noted;
// capture then gives the group the deadline's grace and SIGKILL, and the
// caller ends this process by the same signal once its own cleanup is done
// (`work` hands its claim back first). With no child running, an interrupt
// takes its default effect at once.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace proc {

// Installs the forwarding handlers; signals this process was started with
// ignored (nohup) stay ignored.
void install_forwarding_handlers();

// The process group the handlers forward to; 0 when no child runs. Set only
// while the group's guard is alive and unreaped, so the id cannot have been
// reused.
void set_forward_group(pid_t pgid);

// The first interrupt forwarded since the last call, or 0; clears it.
int take_interrupt();

// Ends this process by `sig` with its default action, as if it had never
// been caught, so that a parent shell sees what happened.
[[noreturn]] void end_by_signal(int sig);

// Ctrl-Z (SIGTSTP) during a run is noted, not obeyed at once: the run's
// supervisor stops the child's group first and then this process (see
// stop_self). Installed for the length of one run; a SIGTSTP this process
// was started with ignored stays ignored.
class SuspendRequests {
 public:
  SuspendRequests();
  ~SuspendRequests();
  SuspendRequests(const SuspendRequests&) = delete;
  SuspendRequests& operator=(const SuspendRequests&) = delete;

  // Whether a SIGTSTP came since the last call; clears it.
  static bool take();

 private:
  struct sigaction saved_ {};
  bool installed_ = false;
};

// Stops this process as SIGTSTP's default action would, so that the shell
// shows a stopped job; returns once it is continued (fg or bg). Call with
// SuspendRequests installed.
void stop_self();

// What arrived while the calling thread held the interrupts and SIGTSTP
// blocked (proc/held_signals.h), taken so that unblocking them does not
// act on them again.
struct HeldArrivals {
  int interrupt = 0;     // the first of SIGINT, SIGTERM, SIGHUP, SIGQUIT, or 0
  bool suspend = false;  // a Ctrl-Z (SIGTSTP), held or noted
};
HeldArrivals take_held_signals();

// "SIGINT" and the like; "signal 40" for one without a common name.
std::string signal_name(int sig);

// Undoes an inherited "SIGCHLD ignored" (or SA_NOCLDWAIT): under it the
// kernel reaps our children by itself, so their exit status is lost and
// their process-group ids could be reused while we still signal them.
void keep_children_waitable();

}  // namespace proc
