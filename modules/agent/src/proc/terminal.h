// The controlling terminal lent to a child's process group for one run, as
// a shell does for a foreground job. The child leads a group of its own, so
// without this an agent that opens /dev/tty to ask something is stopped by
// SIGTTIN and hangs until its deadline.
//
// While the child holds the terminal, kestrel-agent is a background group:
// its terminal's Ctrl-C and Ctrl-\ go to the child, and SIGTTOU is ignored
// process-wide, so that writes from any of our threads to the terminal
// (progress, notes, errors) go through even when the terminal has TOSTOP
// set, and the terminal can be taken back.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <signal.h>

#include "proc/unique_fd.h"

namespace proc {

class TerminalLease {
 public:
  // A lease that can lend the terminal only when this process is in the
  // foreground group of its controlling terminal; otherwise an empty one.
  static TerminalLease if_foreground();

  TerminalLease() = default;
  ~TerminalLease() { take_back(); }
  TerminalLease(TerminalLease&& other) noexcept;
  TerminalLease& operator=(TerminalLease&&) = delete;
  TerminalLease(const TerminalLease&) = delete;
  TerminalLease& operator=(const TerminalLease&) = delete;

  // Makes `pgid` the terminal's foreground group and continues it (it may
  // have been stopped by touching the terminal before it was its own).
  void lend_to(pid_t pgid);
  // Our group in the foreground again, with the terminal modes the child
  // may have left changed (a raw mode, no echo) put back. Idempotent.
  void take_back();
  bool lent() const { return lent_; }

 private:
  UniqueFd tty_;
  bool lent_ = false;
  bool have_modes_ = false;
  termios modes_{};
  struct sigaction saved_ttou_ {};
};

}  // namespace proc
