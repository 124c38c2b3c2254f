// kestrel-agent: the `agent` command of the kestrel fleet tool.
#include <csignal>
#include <iostream>

#include "cli/dispatch.h"
#include "proc/signals.h"

int main(int argc, char** argv) {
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
