#include "proc/signals.h"

namespace proc {

void install_forwarding_handlers() {}
void set_forward_group(pid_t) {}

}  // namespace proc
