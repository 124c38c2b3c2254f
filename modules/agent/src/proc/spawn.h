// Starting one child: its command line, environment and working directory,
// three close-on-exec pipes, and the run's process group so that every
// process it starts can be signalled with it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proc/capture.h"
#include "proc/exit_watch.h"
#include "proc/unique_fd.h"

namespace proc {

struct Child {
  pid_t pid = -1;
  ExitWatch exit;      // readable once the child may have exited
  UniqueFd stdin_w;    // our ends of its three pipes
  UniqueFd stdout_r;
  UniqueFd stderr_r;
};

// Starts `cmd` in the process group `pgid` (see proc/guard.h) with
// standard input, output and error on pipes, SIGPIPE at its default and no
// signals blocked. Errors are errno values; exec and working-directory
// failures are among them, reported synchronously.
std::expected<Child, int> spawn_child(const Command& cmd, pid_t pgid);

// Why `cmd` cannot be started whole: a NUL byte in the program, an
// argument, the working directory or an environment name or value would
// cut that text short at the exec. nullopt when there is none.
std::optional<std::string> nul_refusal(const Command& cmd);

// `inherited` (a NULL-terminated environ-style array) without the names in
// `remove`, then with each of `set` replaced or appended.
std::vector<std::string> child_environment(const char* const* inherited,
                                           const std::vector<std::string>& remove,
                                           const std::map<std::string, std::string>& set);

// Where execvp would look for `program`: the program itself when it holds a
// "/", else each directory of `search_path` in order ("" meaning "."). Each
// is made absolute against our directory, since the child changes into its
// own before the exec and must start the file that was meant.
std::vector<std::string> program_candidates(const std::string& program,
                                            const std::string& search_path);

}  // namespace proc
