// `kestrel agent work <id>`: claim a ledger item, run the in-house engine on
// its brief, then close it, hand it back, or park it for the operator.
#pragma once

#include <ostream>

#include "cli/args.h"
#include "cli/dispatch.h"

namespace cli {

VerbResult cmd_work(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace cli
