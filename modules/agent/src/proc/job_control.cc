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
      // Ctrl-Z at the terminal the child holds; stopped otherwise (a
      // debugger, kill -STOP), it is left as it is.
      if (terminal_.lent()) suspend();
      break;
    default:
      break;
  }
  if (wants_terminal_ && terminal_.ours()) hand_over();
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
  terminal_.lend_to(pgid_);
  kill(-pgid_, SIGCONT);
}

void JobControl::suspend() {
  kill(-pgid_, SIGSTOP);
  const bool held = terminal_.lent();
  line_.pause();
  terminal_.take_back();
  terminal_.release_tostop();
  stop_self();
  // Continued: by fg, with the terminal ours again, or by bg.
  line_.resume();
  if (held) wants_terminal_ = true;
  if (wants_terminal_ && terminal_.ours()) {
    hand_over();
  } else {
    kill(-pgid_, SIGCONT);
  }
}

}  // namespace proc
