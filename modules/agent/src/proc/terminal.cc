#include "proc/terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace proc {

namespace {

// A signal that lands while the output drains must not leave the modes
// unwritten.
bool set_modes(int fd, const termios& modes) {
  while (tcsetattr(fd, TCSADRAIN, &modes) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace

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
  t.have_modes_ = tcgetattr(t.tty_.get(), &t.modes_) == 0;
  return t;
}

Terminal::Terminal(Terminal&& other) noexcept
    : tty_(std::move(other.tty_)),
      set_tostop_(std::exchange(other.set_tostop_, false)),
      child_had_it_(other.child_had_it_),
      have_modes_(other.have_modes_),
      modes_(other.modes_),
      have_child_modes_(other.have_child_modes_),
      child_modes_(other.child_modes_) {}

bool Terminal::ours() const { return tty_.valid() && tcgetpgrp(tty_.get()) == getpgrp(); }

bool Terminal::held_by(pid_t pgid) {
  if (!tty_.valid() || tcgetpgrp(tty_.get()) != pgid) return false;
  child_had_it_ = true;
  return true;
}

void Terminal::hold_tostop() {
  if (set_tostop_ || !ours()) return;
  termios now{};
  if (tcgetattr(tty_.get(), &now) != 0 || (now.c_lflag & TOSTOP)) return;
  now.c_lflag |= TOSTOP;
  set_tostop_ = set_modes(tty_.get(), now);
}

void Terminal::release_tostop() {
  if (!set_tostop_) return;
  set_tostop_ = false;
  // Not from the background: the modes are then someone else's (the
  // shell's after `bg`), and the shell puts its own back anyway.
  if (!ours()) return;
  // Read afresh: whatever else changed meanwhile (a pager's raw mode) is
  // someone else's and stays.
  termios now{};
  if (tcgetattr(tty_.get(), &now) != 0 || !(now.c_lflag & TOSTOP)) return;
  now.c_lflag &= ~TOSTOP;
  set_modes(tty_.get(), now);
}

bool Terminal::lend_to(pid_t pgid) {
  if (held_by(pgid)) return true;
  if (!ours()) return false;
  have_modes_ = tcgetattr(tty_.get(), &modes_) == 0;
  if (have_child_modes_) set_modes(tty_.get(), child_modes_);
  if (tcsetpgrp(tty_.get(), pgid) == 0) {
    child_had_it_ = true;
    return true;
  }
  restore_saved();
  return false;
}

bool Terminal::take_back(pid_t pgid) {
  if (!held_by(pgid)) return false;
  have_child_modes_ = tcgetattr(tty_.get(), &child_modes_) == 0;
  if (tcsetpgrp(tty_.get(), getpgrp()) != 0) return false;
  restore_saved();
  return true;
}

void Terminal::restore_saved() {
  termios now{};
  if (!have_modes_ || tcgetattr(tty_.get(), &now) != 0 || same_modes(now, modes_)) return;
  set_modes(tty_.get(), modes_);
}

void Terminal::finish(pid_t pgid) {
  if (!tty_.valid()) return;
  // An engine that took the terminal unasked and gave it back (or lost it
  // to its own exit) may have left its modes: they are put back whenever
  // it has held the terminal and it is ours again.
  if (!take_back(pgid) && child_had_it_ && ours()) restore_saved();
  release_tostop();
}

}  // namespace proc
