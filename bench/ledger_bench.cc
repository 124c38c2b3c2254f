// Ledger costs on realistic ledgers (real SQLite files on disk):
//  - claim + release of one item, against the floor of one bare committed
//    single-row UPDATE through the same SQLite layer (target: ratio <= 2.5);
//  - prefix lookup by short reference on 1k, 10k and 100k rows (a table
//    scan: should grow no worse than linearly).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "ledger/db.h"
#include "ledger/sqlite.h"
#include "ledger/work.h"
#include "ledger_schema.h"

namespace {

// Ids shaped like the ledger's (hex, then hyphenated), spread so that
// 8-character prefixes are unique.
std::string item_id(std::uint64_t n) {
  std::uint64_t x = n + 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  x ^= x >> 31;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%016llx-%06llu", static_cast<unsigned long long>(x),
                static_cast<unsigned long long>(n));
  return buf;
}

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

BenchDir& bench_dir() {
  static BenchDir dir;
  return dir;
}

// A ledger file with `rows` open goals, built once per size and process.
const std::string& ledger_with(std::int64_t rows) {
  static std::map<std::int64_t, std::string> built;
  auto found = built.find(rows);
  if (found != built.end()) return found->second;
  std::string path = bench_dir().path() + "/ledger-" + std::to_string(rows) + ".db";
  {
    auto db = ledger::open_sqlite(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db || !db->exec(kTestLedgerSchema) || !db->exec("BEGIN")) std::abort();
    auto insert = db->prepare(
        "INSERT INTO project_goals (id, project_key, text, origin_host, created_at, updated_at) "
        "VALUES (?1, '-Users-ann-project', 'a task of ordinary length for a goal', 'node-x', "
        "1700000000.0, 1700000000.0)");
    if (!insert) std::abort();
    for (std::int64_t i = 0; i < rows; ++i) {
      if (!insert->bind_text(1, item_id(static_cast<std::uint64_t>(i))) || !insert->run()) {
        std::abort();
      }
    }
    if (!db->exec("COMMIT")) std::abort();
  }
  return built.emplace(rows, std::move(path)).first->second;
}

ledger::Connection open(const std::string& path) {
  auto db = ledger::open_ledger_at(path);
  if (!db) std::abort();
  return std::move(*db);
}

constexpr std::int64_t kBigLedger = 100'000;

void BM_ClaimRelease(benchmark::State& state) {
  auto db = open(ledger_with(kBigLedger));
  const std::string id = item_id(kBigLedger / 2);
  const ledger::Identity who{"bench-node", "bench-session"};
  for (auto _ : state) {
    auto claimed = ledger::claim(db, id, who);
    if (!claimed) state.SkipWithError(claimed.error().message().c_str());
    auto released = ledger::release(db, id, who.node);
    if (!released) state.SkipWithError(released.error().message().c_str());
  }
}
BENCHMARK(BM_ClaimRelease)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// The floor: one committed single-row write, prepared once.
void BM_BareUpdate(benchmark::State& state) {
  auto db = open(ledger_with(kBigLedger));
  const std::string id = item_id(kBigLedger / 2 + 1);
  auto update = db.prepare("UPDATE project_goals SET updated_at = ?1 WHERE id = ?2");
  if (!update) std::abort();
  double t = 1700000000.0;
  for (auto _ : state) {
    if (!update->bind_real(1, t += 1.0) || !update->bind_text(2, id) || !update->run()) {
      state.SkipWithError("update failed");
    }
  }
}
BENCHMARK(BM_BareUpdate)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// A short reference (8 characters, upper case) matching one row: the
// exact-id fast path misses, so this is the full prefix scan.
void prefix_lookup(benchmark::State& state, bool cold) {
  auto db = open(ledger_with(state.range(0)));
  std::string ref = item_id(static_cast<std::uint64_t>(state.range(0) / 2)).substr(0, 8);
  for (char& c : ref) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (auto _ : state) {
    if (cold) {
      // The agent scans once per run, on a connection whose page cache is
      // empty; dropping the cache makes every iteration such a first scan
      // (the pages then come from the OS page cache).
      state.PauseTiming();
      (void)db.exec("PRAGMA shrink_memory");
      state.ResumeTiming();
    }
    auto item = ledger::get_item(db, ref);
    if (!item || !*item) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(item);
  }
  state.SetComplexityN(state.range(0));
}

// Repeated scans on one connection (warm SQLite page cache while the table
// fits in it, about 2 MiB by default).
void BM_PrefixLookup(benchmark::State& state) { prefix_lookup(state, false); }
// The first scan of a connection, as in one run of the agent.
void BM_PrefixLookupFirstScan(benchmark::State& state) { prefix_lookup(state, true); }

BENCHMARK(BM_PrefixLookup)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_PrefixLookupFirstScan)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
