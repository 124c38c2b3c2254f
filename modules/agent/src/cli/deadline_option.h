// --timeout, as both verbs read it: whole seconds with an optional unit
// s, m or h ("90", "5m", "1h", as GNU timeout takes them). Anything else is
// refused rather than quietly replaced by the default: a deadline the user
// did not ask for either kills a long run early or lets a stuck one run on.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/agent_error.h"

namespace cli {

struct DeadlineLimits {
  std::chrono::seconds fallback;  // when --timeout is absent
  std::chrono::seconds cap;       // the most a run of this verb may have
  std::string_view verb;          // named in the warning
};

struct Deadline {
  std::chrono::seconds value;
  // A "warning: …" line (without the newline) when the value asked for was
  // above the cap and was cut to it; empty otherwise.
  std::string warning;
};

// `text` is the option's value (nullopt when the option is absent). Zero
// is refused: a deadline that has passed before the engine starts would
// only report the engine's failure.
std::expected<Deadline, AgentError> read_deadline(const std::optional<std::string>& text,
                                                  const DeadlineLimits& limits);

}  // namespace cli
