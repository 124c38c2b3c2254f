// Interrupts that reach kestrel-agent (SIGINT, SIGTERM, SIGHUP) are passed
// on to the process group of the running child, then take their default
// effect here, so a Ctrl-C never leaves an agent running on its own.
#pragma once

#include <sys/types.h>

namespace proc {

void install_forwarding_handlers();

// The process group the handlers forward to; 0 when no child runs.
void set_forward_group(pid_t pgid);

}  // namespace proc
