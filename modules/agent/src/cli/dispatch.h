// The front door: picks the verb handler, prints any error it returns and
// turns its result into the process exit status.
#pragma once

#include <expected>
#include <ostream>

#include "cli/agent_error.h"
#include "cli/args.h"

namespace cli {

// What a verb handler returns: an exit status or an error for the
// dispatcher to print.
using VerbResult = std::expected<int, AgentError>;

// Exit status: 0 help/description/version/success, 2 no arguments, unknown verb or
// any AgentError, otherwise the verb's own status.
int run(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace cli
