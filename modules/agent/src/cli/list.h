// `kestrel agent list` / `engines`: the registry's lanes and the built-in
// engines with their availability on this node. Always exits 0.
#pragma once

#include <ostream>

#include "cli/args.h"
#include "cli/dispatch.h"

namespace cli {

VerbResult cmd_list(const Args& args, std::ostream& out);

}  // namespace cli
