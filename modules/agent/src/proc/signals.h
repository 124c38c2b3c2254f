// Interrupts that reach kestrel-agent (SIGINT, SIGTERM, SIGHUP) are passed
// on to the process group of the running child, then take their default
// effect here. The child runs in a group of its own, so the terminal's
// Ctrl-C reaches only us; without this it would leave an agent running.
#pragma once

#include <sys/types.h>

namespace proc {

// Installs the forwarding handlers; signals this process was started with
// ignored (nohup) stay ignored.
void install_forwarding_handlers();

// The process group the handlers forward to; 0 when no child runs. Set only
// while the group's leader is unreaped, so the id cannot have been reused.
void set_forward_group(pid_t pgid);

// Undoes an inherited "SIGCHLD ignored" (or SA_NOCLDWAIT): under it the
// kernel reaps our children by itself, so their exit status is lost and
// their process-group ids could be reused while we still signal them.
void keep_children_waitable();

}  // namespace proc
