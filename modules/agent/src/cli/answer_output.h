// The answer (or the one JSON object) on standard output is what a run is
// for: a write of it that fails loses it, and the run must not then end as
// a success. Other writes (progress, notes) stay best-effort.
#pragma once

#include <cerrno>
#include <ostream>

namespace cli {

// What a failed write of the answer makes of `status`: "kestrel-agent:
// cannot write the answer: ⟨error⟩" on `err` and 1. A reader that closed
// the pipe early (EPIPE: `| head`, a pager quit) took what it wanted:
// nothing is said and `status` stands.
int answer_not_written(int error, std::ostream& err, int status);

// Writes the answer with `write(out)` and flushes it; `status` when all of
// it went out, else as answer_not_written.
template <class Write>
int write_answer(std::ostream& out, std::ostream& err, int status, Write&& write) {
  // The stream keeps no error code of its own; the failed write's errno is
  // the last one set from here on.
  errno = 0;
  write(out);
  out.flush();
  if (out) return status;
  return answer_not_written(errno != 0 ? errno : EIO, err, status);
}

}  // namespace cli
