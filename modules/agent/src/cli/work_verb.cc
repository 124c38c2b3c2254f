#include "cli/work_verb.h"

namespace cli {

VerbResult cmd_work(const Args&, std::ostream&, std::ostream&) {
  return std::unexpected(AgentError::failure("not built yet"));
}

}  // namespace cli
