#include "cli/answer_output.h"

#include "util/sys.h"

namespace cli {

int answer_not_written(int error, std::ostream& err, int status) {
  if (error == EPIPE) return status;
  err << "kestrel-agent: cannot write the answer: " << util::os_error_text(error) << '\n';
  err.flush();
  return 1;
}

}  // namespace cli
