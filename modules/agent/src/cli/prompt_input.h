// The prompt of `run`: its argument, standard input, or both.
//
// Standard input is never dropped without a word. With no prompt argument
// (or "-") it is the whole prompt. With a prompt argument, input that is
// piped or redirected from a file follows the argument after a blank line,
// as `git diff | kestrel agent run claude "review this diff"` expects. An
// inherited pipe that nobody writes (a supervisor's, a CI runner's) must
// not hold the run: when no input has arrived within kPipeGrace the run
// goes ahead on the argument alone, with a warning saying so.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <ostream>
#include <string>

#include "cli/agent_error.h"

namespace cli {

// No model's context window holds more than a few megabytes of text; the
// cap is well past that, so it only stops an endless source (/dev/zero, a
// `yes`) before it takes the machine's memory.
inline constexpr std::size_t kMaxStdinPrompt = std::size_t{16} << 20;

// How long a pipe on standard input may stay silent before a run with a
// prompt argument stops waiting for it: long enough for a pipeline's first
// stage to start writing (git on a large tree, a network fetch).
inline constexpr std::chrono::milliseconds kPipeGrace{2000};

// The prompt for `arg` (the prompt argument, if any). Notes and warnings
// go to `err`: a "note:" before waiting on a terminal, a "warning:" when a
// silent pipe was left unread.
std::expected<std::string, AgentError> read_prompt(const std::optional<std::string>& arg,
                                                   std::ostream& err);

}  // namespace cli
