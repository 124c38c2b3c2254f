// `kestrel agent run`: one prompt to a built-in engine or a registry lane,
// the answer as text or one JSON object.
#pragma once

#include <ostream>

#include "cli/args.h"
#include "cli/dispatch.h"

namespace cli {

VerbResult cmd_run(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace cli
