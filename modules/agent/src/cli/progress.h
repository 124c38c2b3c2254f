// What the live "still running" line says while a verb's child runs. The
// process module draws it (see proc/status_line.h) and asks this formatter
// for its text once a second; the verb decides whether there is one at all.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "proc/status_line.h"

namespace cli {

// The line's text: "  running · 1m05s of 10m00s". `columns` is the
// terminal's width (0 when unknown); a text that would not fit is
// shortened, and when even the shortest form would wrap it is empty,
// because a wrapped line could not be erased from where the cursor is.
std::string progress_text(std::chrono::seconds elapsed, std::chrono::seconds deadline,
                          unsigned columns);

// "42s", "1m05s", "2h00m09s".
std::string short_duration(std::chrono::seconds d);

// The formatter for a run with `deadline`, or an empty one when the line
// would not help: `err` is not the process's standard error, TERM is unset
// or "dumb", or standard output is a pipe, which in a job is read by a
// pager or the like that may be drawing on the same terminal. Scripts,
// whose standard error is no terminal, see the same bytes as ever.
proc::StatusText live_progress(const std::ostream& err, std::chrono::seconds deadline);

}  // namespace cli
