// This node's name: the identity under which it claims, releases and
// completes ledger items.
#pragma once

#include <string>

namespace wire {

// First non-blank of: $KESTREL_NODE, ⟨fleet home⟩/config/node, the output of
// `hostname`, and finally "localhost". Always trimmed, never empty.
std::string node_id();

}  // namespace wire
