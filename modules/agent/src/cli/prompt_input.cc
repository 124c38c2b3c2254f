#include "cli/prompt_input.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/sys.h"
#include "util/text.h"

namespace cli {
namespace {

constexpr int kStdin = STDIN_FILENO;

enum class InputKind { Terminal, Stream, None };

// A pipe, socket or regular file may carry input; a terminal is the user;
// anything else (/dev/null, other devices) carries nothing worth waiting on.
InputKind stdin_kind() {
  if (::isatty(kStdin)) return InputKind::Terminal;
  struct stat st;
  if (::fstat(kStdin, &st) != 0) return InputKind::None;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISREG(st.st_mode)) {
    return InputKind::Stream;
  }
  return InputKind::None;
}

std::unexpected<AgentError> stdin_failure(const std::string& why) {
  return std::unexpected(AgentError::failure("reading the prompt from stdin: " + why));
}

// All of standard input, up to the cap.
std::expected<std::string, AgentError> read_stdin() {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(kStdin, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return stdin_failure(util::os_error_text(errno));
    }
    if (text.size() + static_cast<std::size_t>(n) > kMaxStdinPrompt) {
      return std::unexpected(AgentError::usage(
          "the prompt on standard input is over " + std::to_string(kMaxStdinPrompt >> 20) +
          " MiB — no engine takes a prompt that long; send the part that matters"));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!util::is_utf8(text)) return stdin_failure("stream did not contain valid UTF-8");
  return text;
}

// Whether standard input has something to read (data or its end) within
// the grace period. A regular file always has.
bool input_arrives() {
  struct stat st;
  if (::fstat(kStdin, &st) == 0 && S_ISREG(st.st_mode)) return true;
  const auto until = std::chrono::steady_clock::now() + kPipeGrace;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{kStdin, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // let the read report what is wrong
  }
}

std::unexpected<AgentError> empty_prompt() {
  return std::unexpected(
      AgentError::usage("empty prompt — pass it as an argument or pipe it on stdin"));
}

}  // namespace

std::expected<std::string, AgentError> read_prompt(const std::optional<std::string>& arg,
                                                   std::ostream& err) {
  const InputKind kind = stdin_kind();
  if (!arg || *arg == "-") {
    if (kind == InputKind::Terminal) {
      err << "note: reading the prompt from the terminal until Ctrl-D (end of input)\n";
      err.flush();
    }
    auto text = read_stdin();
    if (!text) return text;
    std::string prompt(util::trim(*text));
    if (prompt.empty()) return empty_prompt();
    return prompt;
  }
  if (arg->empty()) return empty_prompt();
  if (kind != InputKind::Stream) return *arg;
  if (!input_arrives()) {
    err << "warning: nothing arrived on standard input (a pipe) within "
        << kPipeGrace.count() / 1000
        << "s — it was not read; the prompt argument alone goes to the engine. Close it "
           "(`</dev/null`) to skip the wait\n";
    err.flush();
    return *arg;
  }
  auto text = read_stdin();
  if (!text) return text;
  // The piped text keeps its indentation; only the blank lines around it go.
  std::string_view input = util::trim_end(*text);
  while (!input.empty() && (input.front() == '\n' || input.front() == '\r')) {
    input.remove_prefix(1);
  }
  if (input.empty()) return *arg;
  return *arg + "\n\n" + std::string(input);
}

}  // namespace cli
