#include "proc/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <string_view>
#include <system_error>

#include "util/sys.h"

namespace proc {

namespace {

constexpr std::string_view kToLineStart = "\r";
constexpr std::string_view kEraseBelow = "\x1b[J";
constexpr std::string_view kEraseLine = "\r\x1b[J";
// Often enough that a resize is answered at once to the eye.
constexpr std::chrono::milliseconds kWidthPoll{100};

unsigned terminal_columns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

bool in_foreground() { return tcgetpgrp(STDERR_FILENO) == getpgrp(); }

}  // namespace

StatusLine::StatusLine(StatusText text)
    : text_(std::move(text)), start_(std::chrono::steady_clock::now()) {
  if (!text_ || isatty(STDERR_FILENO) != 1) return;
  try {
    drawer_ = std::thread([this] { draw_until_stopped(); });
  } catch (const std::system_error&) {
  }
}

void StatusLine::pause() {
  const std::lock_guard lock(mutex_);
  paused_ = true;
  erase_locked();
}

void StatusLine::resume() {
  {
    const std::lock_guard lock(mutex_);
    paused_ = false;
  }
  wake_.notify_one();
}

void StatusLine::stop() {
  if (!drawer_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  drawer_.join();
}

void StatusLine::erase_locked() {
  if (!drawn_) return;
  drawn_ = false;
  (void)util::write_all(STDERR_FILENO, kEraseLine);
}

void StatusLine::draw_until_stopped() {
  // The line is only a picture of the run: a failure to make it (the
  // caller's formatter out of memory) costs the picture, never the run.
  try {
    draw_loop();
  } catch (...) {
    const std::lock_guard lock(mutex_);
    if (drawn_) {
      drawn_ = false;
      (void)util::write_all(STDERR_FILENO, kEraseLine);
    }
  }
}

void StatusLine::draw_loop() {
  using std::chrono::seconds;
  std::unique_lock lock(mutex_);
  seconds shown{-1};
  unsigned shown_columns = 0;
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<seconds>(now - start_);
    const unsigned columns = terminal_columns();
    if (paused_ || !in_foreground()) {
      // Someone else's turn at the terminal (a job after Ctrl-Z and bg):
      // nothing is drawn, and what we drew may be gone.
      drawn_ = false;
    } else if (elapsed != shown || columns != shown_columns || !drawn_) {
      // One write, so nothing else on the terminal lands in its middle;
      // write errors only cost the picture.
      (void)util::write_all(STDERR_FILENO, std::string(kToLineStart) + text_(elapsed, columns) +
                                               std::string(kEraseBelow) +
                                               std::string(kToLineStart));
      drawn_ = true;
      shown = elapsed;
      shown_columns = columns;
    }
    // The next whole second, not one second from now, so a late wake-up
    // neither drifts nor makes a burst of catch-up draws.
    const auto next_second = start_ + elapsed + seconds(1);
    wake_.wait_until(lock, std::min(next_second, now + kWidthPoll), [this] { return stopping_; });
  }
  erase_locked();
}

}  // namespace proc
