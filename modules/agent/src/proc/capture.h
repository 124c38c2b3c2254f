// Runs one child process with captured output under a deadline. Never fails
// as a function: start failures, wait failures and the deadline are folded
// into the Outcome with conventional codes (127, 127, 124).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proc/status_line.h"

namespace proc {

struct Outcome {
  std::string stdout_text;  // lossy UTF-8, trailing whitespace trimmed
  std::string stderr_text;  // same; holds the explanation on failures
  int code = 0;             // exit status; -1 signal; 124 deadline; 127 start/wait
  int signal = 0;           // the signal that ended the child (code -1), or 0
  bool timed_out = false;
  // The interrupt (SIGINT, SIGTERM, SIGHUP, SIGQUIT) that cut the run short,
  // or 0. The child's group is gone by then; the caller finishes its own
  // cleanup and ends by this signal (proc::end_by_signal). Also set when the
  // child, holding the terminal, died of the terminal's Ctrl-C or Ctrl-\.
  int interrupted = 0;

  // Trimmed stderr, or trimmed stdout when stderr is blank; a death by a
  // signal is named ("killed by SIGKILL"), so that the reason is never
  // empty for it.
  std::string reason() const;
};

struct Command {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::optional<std::string> input;
  std::vector<std::string> env_remove;
  std::map<std::string, std::string> env;
  std::chrono::seconds deadline{600};
  // The live line under the run on a terminal (see proc/status_line.h);
  // empty for none.
  StatusText status_line;
};

// The child runs in a process group of its own, kept as a shell keeps a job
// (see proc/job_control.h): it gets the terminal when it stops for it, and
// Ctrl-Z suspends the whole run. Whatever the end, nothing of the child's
// group outlives the call: leftovers of a finished run get SIGTERM and,
// after a 300 ms grace, SIGKILL, as at the deadline; and should this
// process itself be killed, the group's guard ends the group (see
// proc/guard.h).
Outcome capture(const Command& cmd);

}  // namespace proc
