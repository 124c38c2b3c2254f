#include "cli/list.h"

namespace cli {

VerbResult cmd_list(const Args&, std::ostream&) { return 0; }

}  // namespace cli
