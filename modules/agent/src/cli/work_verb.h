// `kestrel agent work <id>`: claim a ledger item, run the in-house engine on
// its brief, then close it, hand it back, or park it for the operator.
#pragma once

#include <expected>
#include <optional>
#include <ostream>
#include <string>

#include "cli/args.h"
#include "cli/deadline_option.h"
#include "cli/dispatch.h"

namespace cli {

// The engine's deadline from the --timeout value: 1800 s when absent,
// never more than two hours.
std::expected<Deadline, AgentError> work_timeout(const std::optional<std::string>& text);

VerbResult cmd_work(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace cli
