/*
 * Runs one shell loop per walk, each on its own thread, that calls the agent's work command once
 * per item. Each loop's output lines are then parsed into id, exit code and the rest of the line.
 */
#include "race.h"

#include <sstream>
#include <thread>

namespace e2e {

std::vector<RaceNode> race(const WorkWorld& w, const std::vector<std::vector<std::string>>& walks,
                           const std::function<void()>& meanwhile) {
  std::vector<RaceNode> nodes(walks.size());
  std::vector<std::thread> threads;
  for (std::size_t n = 0; n < walks.size(); ++n) {
    nodes[n].name = "node-" + std::to_string(n);
    std::string walk;
    for (const auto& id : walks[n]) walk += " " + id;
    // Per item: its id, the exit status, then the JSON line or the error.
    const std::string errf = w.sb.root() + "/err-" + std::to_string(n);
    // Exit codes 0 and 1 keep the JSON from standard output. Any other code replaces it with the
    // last line of that node's error file, so a line reads e.g. "g7 2 some error".
    const std::string script = "export KESTREL_NODE=" + nodes[n].name + "\nfor id in" + walk +
                               "; do\n  out=$('" + Sandbox::agent_binary() +
                               "' work \"$id\" --json 2>'" + errf +
                               "')\n  rc=$?\n  [ $rc = 0 ] || [ $rc = 1 ] || out=$(tail -n 1 '" +
                               errf + "')\n  printf '%s %s %s\\n' \"$id\" $rc \"$out\"\ndone";
    threads.emplace_back([&w, &nodes, n, script] {
      nodes[n].shell = w.sb.run_program("/bin/sh", {"-c", script});
    });
  }
  // meanwhile runs on the calling thread after every loop has been started, and before any of them
  // is joined.
  if (meanwhile) meanwhile();
  for (auto& t : threads) t.join();
  for (auto& node : nodes) {
    for (const auto& line : lines(node.shell.out)) {
      RaceRun run;
      std::istringstream in(line);
      in >> run.id >> run.code;
      std::getline(in >> std::ws, run.rest);
      node.runs.push_back(std::move(run));
    }
  }
  return nodes;
}

std::vector<std::string> walk_of(const std::vector<std::string>& ids, int node, int stride,
                                 int length) {
  std::vector<std::string> walk;
  const int size = static_cast<int>(ids.size());
  // Node n starts at offset n*stride and wraps around: with 5 ids, stride 2 and node 3, the walk
  // starts at index 6 % 5 = 1.
  for (int k = 0; k < length; ++k) walk.push_back(ids[(k + node * stride) % size]);
  return walk;
}

}  // namespace e2e
