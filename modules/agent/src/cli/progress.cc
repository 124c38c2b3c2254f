#include "cli/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "util/text.h"

namespace cli {
namespace {

bool terminal_understands_erase() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

bool stdout_is_pipe() {
  struct stat st {};
  return fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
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

std::string progress_text(std::chrono::seconds elapsed, std::chrono::seconds deadline,
                          unsigned columns) {
  const std::string running = "  running · " + short_duration(elapsed);
  const std::string full = running + " of " + short_duration(deadline);
  // The last column is left free: writing into it makes some terminals
  // wrap on the next character.
  auto fits = [&](const std::string& text) {
    return columns == 0 || util::char_count(text) < columns;
  };
  if (fits(full)) return full;
  if (fits(running)) return running;
  return "";
}

proc::StatusText live_progress(const std::ostream& err, std::chrono::seconds deadline) {
  if (err.rdbuf() != std::cerr.rdbuf() || !terminal_understands_erase() || stdout_is_pipe()) {
    return {};
  }
  return [deadline](std::chrono::seconds elapsed, unsigned columns) {
    return progress_text(elapsed, deadline, columns);
  };
}

}  // namespace cli
