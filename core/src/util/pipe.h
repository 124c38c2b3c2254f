// Pipes whose two ends are closed on exec, so that no child started
// meanwhile (ours or a library's) inherits an end and holds the pipe open
// behind our back.
#pragma once

namespace util {

// Like pipe(2), both ends close-on-exec. 0, or the errno.
int cloexec_pipe(int fds[2]);

}  // namespace util
