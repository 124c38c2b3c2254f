// Runs one child process with captured output under a deadline. Never fails
// as a function: start failures, wait failures and the deadline are folded
// into the Outcome with conventional codes (127, 127, 124).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace proc {

struct Outcome {
  std::string stdout_text;  // lossy UTF-8, trailing whitespace trimmed
  std::string stderr_text;  // same; holds the explanation on failures
  int code = 0;             // exit status; -1 signal; 124 deadline; 127 start/wait
  bool timed_out = false;

  // Trimmed stderr, or trimmed stdout when stderr is blank.
  std::string reason() const;
};

struct Command {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::optional<std::string> input;
  std::vector<std::string> env_remove;
  std::map<std::string, std::string> env;
  std::chrono::seconds deadline{600};
};

Outcome capture(const Command& cmd);

}  // namespace proc
