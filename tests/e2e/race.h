// Many nodes racing `work` over the same items: each node is a shell loop
// that runs the built binary once per item of its walk, with its own
// KESTREL_NODE, and records how every run ended.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "work_world.h"

namespace e2e {

// How one run of one node ended: its exit status and its JSON line (exit
// 0 or 1) or the last line of its standard error.
struct RaceRun {
  std::string id;
  int code = -1;
  std::string rest;
};

struct RaceNode {
  std::string name;  // node-<n>
  Result shell;      // the loop itself
  std::vector<RaceRun> runs;
};

// Starts one node per walk (named node-0, node-1, …) at once, calls
// `meanwhile` (if any) while they run, and waits for all of them.
std::vector<RaceNode> race(const WorkWorld& w, const std::vector<std::vector<std::string>>& walks,
                           const std::function<void()>& meanwhile = {});

// Node n's walk over `ids`: `length` items from a starting point that
// differs per node, so that every item is contended.
std::vector<std::string> walk_of(const std::vector<std::string>& ids, int node, int stride,
                                 int length);

}  // namespace e2e
