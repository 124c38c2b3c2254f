// This node's name: the identity under which it claims, releases and
// completes ledger items.
#pragma once

#include <string>

namespace wire {

// First non-blank of: $KESTREL_NODE, ⟨fleet home⟩/config/node, the output of
// `hostname`, and finally "localhost". Always trimmed, never empty.
std::string node_id();

// node_id, and whether it is the final fallback "localhost" (no other
// source gave a name): several machines may then share it. A name from
// `hostname` is not pinned: the machine's name may change under it (a
// Mac's does between networks).
struct NodeName {
  std::string name;
  bool fallback = false;
  bool from_hostname = false;
};
NodeName node_name();

}  // namespace wire
