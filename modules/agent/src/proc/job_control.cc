#include "proc/job_control.h"

#include <signal.h>
#include <sys/wait.h>

#include "proc/signals.h"

namespace proc {

namespace {

// The signal that stopped `pid` since we last asked, or 0. The terminal
// signals go to the whole group, so the child itself stops with whatever
// descendant touched the terminal.
int stop_signal(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG) != 0) return 0;
  if (info.si_pid == 0 || info.si_code != CLD_STOPPED) return 0;
  return info.si_status;
}

}  // namespace

void JobControl::step() {
  if (SuspendRequests::take()) suspend();
  switch (stop_signal(pid_)) {
    case SIGTTIN:
    case SIGTTOU:
      wants_terminal_ = true;
      break;
    case SIGTSTP:
    case SIGSTOP:
      // Ctrl-Z at the terminal the child's group holds, whether we lent it
      // or the child took it; stopped otherwise (a debugger, kill -STOP),
      // it is left as it is.
      if (terminal_.held_by(pgid_)) suspend();
      break;
    default:
      break;
  }
  if (wants_terminal_ && terminal_.ours()) hand_over();
  if (terminal_.held_by(pgid_)) {
    // Taken unasked (an engine that ignores SIGTTOU): the line goes for
    // good, as after a hand-over.
    line_.stop();
    return;
  }
  // Set again after a suspend, when the shell may have put its own modes
  // back; never once the child has had the terminal.
  if (line_.active()) terminal_.hold_tostop();
}

void JobControl::hand_over() {
  wants_terminal_ = false;
  line_.stop();
  // The child sees the modes the person had, and `tostop` is ours to clear
  // before the modes are saved for the hand-back.
  terminal_.release_tostop();
  // Continued only once it really holds the terminal: otherwise it would
  // stop for it again at once, and again, until the deadline.
  if (terminal_.lend_to(pgid_)) kill(-pgid_, SIGCONT);
}

void JobControl::stop_group() {
  kill(-pgid_, SIGSTOP);
  // The guard only waits on its pipe: left stopped, it could not act on
  // our death, and a group that is not orphaned (a subreaper or a shell in
  // our session outlives us) would stay stopped for good.
  kill(guard_, SIGCONT);
}

void JobControl::suspend() {
  stop_group();
  const bool held = terminal_.held_by(pgid_);
  line_.pause();
  terminal_.take_back(pgid_);
  terminal_.release_tostop();
  // A second Ctrl-Z pressed while this one was being carried out asks for
  // the same stop: kept, it would stop the job again right after `fg`.
  (void)SuspendRequests::take();
  stop_self();
  // Continued: by fg, with the terminal ours again, or by bg.
  line_.resume();
  if (held) wants_terminal_ = true;
  if (wants_terminal_ && terminal_.ours()) hand_over();
  // We stopped the group, so it goes on in any case; one that still wants
  // the terminal stops for it once more and waits for our foreground.
  kill(-pgid_, SIGCONT);
}

}  // namespace proc
