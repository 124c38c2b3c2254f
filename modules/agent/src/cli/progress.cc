#include "cli/progress.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

#include "util/sys.h"
#include "util/text.h"

namespace cli {
namespace {

constexpr std::string_view kToLineStart = "\r";
constexpr std::string_view kEraseToEnd = "\x1b[K";

bool terminal_understands_erase() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

// A job started in the background (`kestrel-agent run … &`) shares the
// terminal with whatever the person does next; redrawing a line there every
// second would scribble over their shell. Asked once, at the start: while
// the child runs it may own the terminal itself.
bool in_foreground() { return tcgetpgrp(STDERR_FILENO) == getpgrp(); }

bool wanted(const std::ostream& err) {
  return err.rdbuf() == std::cerr.rdbuf() && isatty(STDERR_FILENO) == 1 &&
         terminal_understands_erase() && in_foreground();
}

unsigned terminal_columns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

std::string two_digits(long long n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

std::string short_duration(std::chrono::seconds d) {
  const long long total = d.count() < 0 ? 0 : d.count();
  const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h > 0) return std::to_string(h) + "h" + two_digits(m) + "m" + two_digits(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + two_digits(s) + "s";
  return std::to_string(s) + "s";
}

std::string progress_update(std::chrono::seconds elapsed, std::chrono::seconds deadline,
                            unsigned columns) {
  const std::string running = "  running · " + short_duration(elapsed);
  const std::string full = running + " of " + short_duration(deadline);
  // The last column is left free: writing into it makes some terminals
  // wrap on the next character.
  auto fits = [&](const std::string& text) {
    return columns == 0 || util::char_count(text) < columns;
  };
  std::string update(kToLineStart);
  if (fits(full)) {
    update += full;
  } else if (fits(running)) {
    update += running;
  }
  update += kEraseToEnd;
  return update;
}

LiveProgress::LiveProgress(const std::ostream& err, std::chrono::seconds deadline)
    : deadline_(deadline), start_(std::chrono::steady_clock::now()) {
  if (wanted(err)) drawer_ = std::thread([this] { draw_until_stopped(); });
}

LiveProgress::~LiveProgress() { stop(); }

void LiveProgress::stop() {
  if (!drawer_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  drawer_.join();
}

void LiveProgress::draw_until_stopped() {
  // While the child owns the terminal this process is in a background
  // group; a write from a thread that blocks SIGTTOU goes through instead
  // of stopping the whole program.
  sigset_t ttou;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, nullptr);

  // Each update is one write, so nothing else on the terminal can land in
  // the middle of it; write errors only cost the picture.
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
    (void)util::write_all(STDERR_FILENO, progress_update(elapsed, deadline_, terminal_columns()));
    // The next whole second, not one second from now: a late wake-up
    // neither drifts nor makes a burst of catch-up draws.
    wake_.wait_until(lock, start_ + elapsed + std::chrono::seconds(1),
                     [this] { return stopping_; });
  }
  (void)util::write_all(STDERR_FILENO, std::string(kToLineStart) + std::string(kEraseToEnd));
}

}  // namespace cli
