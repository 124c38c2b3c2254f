#include "cli/run_verb.h"

namespace cli {

VerbResult cmd_run(const Args&, std::ostream&, std::ostream&) {
  return std::unexpected(AgentError::failure("not built yet"));
}

}  // namespace cli
