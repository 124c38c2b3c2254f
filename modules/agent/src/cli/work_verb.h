// `kestrel agent work <id>`: claim a ledger item, run the in-house engine on
// its brief, then close it, hand it back, or park it for the operator.
#pragma once

#include <chrono>
#include <ostream>

#include "cli/args.h"
#include "cli/dispatch.h"

namespace cli {

// The engine's deadline from --timeout: 1800 s when absent or not a
// number, never more than two hours.
std::chrono::seconds work_timeout(const Args& args);

VerbResult cmd_work(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace cli
