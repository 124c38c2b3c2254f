// `kestrel agent run`: one prompt to a built-in engine or a registry lane,
// the answer as text or one JSON object.
#pragma once

#include <expected>
#include <optional>
#include <ostream>
#include <string>

#include "cli/args.h"
#include "cli/deadline_option.h"
#include "cli/dispatch.h"

namespace cli {

// The run's deadline from the --timeout value: 600 s when absent, never
// more than an hour.
std::expected<Deadline, AgentError> run_timeout(const std::optional<std::string>& text);

VerbResult cmd_run(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace cli
