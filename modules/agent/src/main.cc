// kestrel-agent: the `agent` command of the kestrel fleet tool.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>

#include "cli/dispatch.h"
#include "proc/signals.h"

namespace {

// Started with a standard stream closed (`<&-`, as some daemons and cron
// jobs start programs), the first file we open would take its number: the
// ledger could then receive our diagnostics, or a child's pipe be dup'ed
// over a descriptor still in use. /dev/null holds each such place.
void hold_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, the first closed one.
    (void)open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_standard_streams();
  // A reader that closes our output early (a pager, `head`) must make
  // writes fail, not kill the process; children get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  proc::install_forwarding_handlers();
  std::ios::sync_with_stdio(false);

  cli::Args args(argv + 1, argv + argc);
  const int status = cli::run(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
