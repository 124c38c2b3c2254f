// `kestrel agent run`: one prompt to a built-in engine or a registry lane,
// the answer as text or one JSON object.
#pragma once

#include <chrono>
#include <ostream>

#include "cli/args.h"
#include "cli/dispatch.h"

namespace cli {

// The run's deadline from --timeout: 600 s when absent or not a number,
// never more than an hour.
std::chrono::seconds run_timeout(const Args& args);

VerbResult cmd_run(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace cli
