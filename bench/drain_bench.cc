// Draining a ledger with many workers at once, on a file and on a server:
// every item is offered to two workers back to back (one wins the claim,
// one is told who holds it), the winner completes it. Prints items per
// second and the claim's latency (median, 99th percentile) per backend and
// worker count, side by side. Each worker is a thread with its own
// connection, as each node is a process with its own.
//
//   drain_bench SQLITE_DIR POSTGRES_URI [items]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ledger/db.h"
#include "ledger/work.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double items_per_s = 0;
  double p50_ms = 0, p99_ms = 0;
  int closed = 0;
};

bool fill(const std::string& location, bool server, int items) {
  auto db = ledger::open_ledger_at(location);
  if (!db) {
    std::fprintf(stderr, "open %s: %s\n", location.c_str(), db.error().c_str());
    return false;
  }
  std::string sql = "DELETE FROM project_goals; INSERT INTO project_goals (id, project_key, text, "
                    "created_at, updated_at) VALUES ";
  for (int i = 0; i < items; ++i) {
    sql += (i ? ", " : "") + std::string("('drain-") + std::to_string(i) + "', '/tmp', 'task', 0, 0)";
  }
  auto st = db->exec(server ? sql : "BEGIN; " + sql + "; COMMIT;");
  if (!st) std::fprintf(stderr, "fill: %s\n", st.error().message.c_str());
  return static_cast<bool>(st);
}

Figures drain(const std::string& location, int workers, int items) {
  std::atomic<int> cursor{0}, closed{0};
  std::vector<std::vector<double>> latencies(workers);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      auto db = ledger::open_ledger_at(location);
      if (!db) return;
      const ledger::Identity who{"node-" + std::to_string(w), "bench"};
      for (;;) {
        const int take = cursor++;
        if (take >= 2 * items) break;
        const ledger::ItemRef ref{"drain-" + std::to_string(take / 2), ledger::WorkItem::Kind::Goal};
        const auto t0 = Clock::now();
        auto claimed = ledger::claim(*db, ref, who);
        latencies[w].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (claimed && ledger::complete(*db, ref, who.node, "drained")) ++closed;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.items_per_s = items / seconds;
  if (!all.empty()) {
    f.p50_ms = all[all.size() / 2];
    f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  f.closed = closed;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: drain_bench SQLITE_DIR POSTGRES_URI [items]\n");
    return 2;
  }
  const int items = argc > 3 ? std::stoi(argv[3]) : 2000;
  // Both ledgers' tables are loaded by the caller (ledger_server.sh).
  const std::string file = std::string(argv[1]) + "/drain.db";
  std::printf("| ledger | workers | items/s | claim p50 | claim p99 | closed |\n|---|---|---|---|---|---|\n");
  for (const int workers : {8, 32}) {
    for (const auto& [name, location] : {std::pair<std::string, std::string>{"SQLite file", file},
                                         {"PostgreSQL (local socket)", argv[2]}}) {
      if (!fill(location, name != "SQLite file", items)) return 1;
      const Figures f = drain(location, workers, items);
      std::printf("| %s | %d | %.0f | %.2f ms | %.2f ms | %d/%d |\n", name.c_str(), workers,
                  f.items_per_s, f.p50_ms, f.p99_ms, f.closed, items);
      std::fflush(stdout);
    }
  }
  return 0;
}
