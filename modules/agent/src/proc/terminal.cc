#include "proc/terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace proc {

TerminalLease TerminalLease::if_foreground() {
  TerminalLease lease;
  UniqueFd tty(open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.valid()) return lease;
  // Kept clear of 0-2, which a spawn's pipes are dup'ed onto in the child.
  if (tty.get() <= STDERR_FILENO) {
    tty = UniqueFd(fcntl(tty.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!tty.valid()) return lease;
  }
  if (tcgetpgrp(tty.get()) != getpgrp()) return lease;
  lease.tty_ = std::move(tty);
  return lease;
}

TerminalLease::TerminalLease(TerminalLease&& other) noexcept
    : tty_(std::move(other.tty_)),
      lent_(std::exchange(other.lent_, false)),
      have_modes_(other.have_modes_),
      modes_(other.modes_),
      saved_ttou_(other.saved_ttou_) {}

void TerminalLease::lend_to(pid_t pgid) {
  if (!tty_.valid() || lent_) return;
  have_modes_ = tcgetattr(tty_.get(), &modes_) == 0;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGTTOU, &ignore, &saved_ttou_);
  if (tcsetpgrp(tty_.get(), pgid) != 0) {
    sigaction(SIGTTOU, &saved_ttou_, nullptr);
    return;
  }
  lent_ = true;
  kill(-pgid, SIGCONT);
}

void TerminalLease::take_back() {
  if (!lent_) return;
  lent_ = false;
  tcsetpgrp(tty_.get(), getpgrp());
  if (have_modes_) tcsetattr(tty_.get(), TCSADRAIN, &modes_);
  sigaction(SIGTTOU, &saved_ttou_, nullptr);
}

}  // namespace proc
