#include "proc/terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace proc {

Terminal Terminal::controlling() {
  Terminal t;
  UniqueFd tty(open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.valid()) return t;
  // Kept clear of 0-2, which a spawn's pipes are dup'ed onto in the child.
  if (tty.get() <= STDERR_FILENO) {
    tty = UniqueFd(fcntl(tty.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!tty.valid()) return t;
  }
  t.tty_ = std::move(tty);
  return t;
}

Terminal::Terminal(Terminal&& other) noexcept
    : tty_(std::move(other.tty_)),
      lent_(std::exchange(other.lent_, false)),
      set_tostop_(std::exchange(other.set_tostop_, false)),
      have_modes_(other.have_modes_),
      modes_(other.modes_),
      have_child_modes_(other.have_child_modes_),
      child_modes_(other.child_modes_) {}

bool Terminal::ours() const { return tty_.valid() && tcgetpgrp(tty_.get()) == getpgrp(); }

void Terminal::hold_tostop() {
  if (set_tostop_ || lent_ || !ours()) return;
  termios now{};
  if (tcgetattr(tty_.get(), &now) != 0 || (now.c_lflag & TOSTOP)) return;
  now.c_lflag |= TOSTOP;
  set_tostop_ = tcsetattr(tty_.get(), TCSANOW, &now) == 0;
}

void Terminal::release_tostop() {
  if (!set_tostop_) return;
  set_tostop_ = false;
  // Read afresh: whatever else changed meanwhile (a pager's raw mode) is
  // someone else's and stays.
  termios now{};
  if (tcgetattr(tty_.get(), &now) != 0 || !(now.c_lflag & TOSTOP)) return;
  now.c_lflag &= ~TOSTOP;
  tcsetattr(tty_.get(), TCSANOW, &now);
}

void Terminal::lend_to(pid_t pgid) {
  if (lent_ || !ours()) return;
  have_modes_ = tcgetattr(tty_.get(), &modes_) == 0;
  if (have_child_modes_) tcsetattr(tty_.get(), TCSADRAIN, &child_modes_);
  lent_ = tcsetpgrp(tty_.get(), pgid) == 0;
}

void Terminal::take_back() {
  if (!lent_) return;
  lent_ = false;
  have_child_modes_ = tcgetattr(tty_.get(), &child_modes_) == 0;
  tcsetpgrp(tty_.get(), getpgrp());
  if (have_modes_) tcsetattr(tty_.get(), TCSADRAIN, &modes_);
}

void Terminal::finish() {
  if (!tty_.valid()) return;
  take_back();
  release_tostop();
}

}  // namespace proc
