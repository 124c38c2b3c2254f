// One `kestrel-agent work` per item, 200 items one after another, against
// its floor measured the same way in the same run: one start of the same
// stand-in engine with the same brief, plus two committed single-row
// writes on the same ledger. The runs are interleaved item by item so that
// drift on the machine hits all alike. Target: median ratio <= 1.3.
//
// The floor is taken two ways. In-process: the writes go through an open
// connection of this harness, so no program of our own starts at all. With
// tools: the writes are two runs of the sqlite3 shell around the engine,
// the way a script would do the job by hand (like the timeout-wrapped
// stand-in that is the floor of the run benchmark). A further figure, the
// bare start of the kestrel-agent program (its --describe text), splits
// the gap into what any separate program pays to start and what working
// the item adds on top.
//
// Needs $KESTREL_AGENT_BIN (bench/work_bench.sh sets it).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ledger/brief.h"
#include "ledger/db.h"
#include "ledger/work.h"
#include "proc/capture.h"
#include "ledger_schema.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kItems = 200;
constexpr int kWarmup = 5;

// Answers at once: reads the brief, prints a clean report.
constexpr std::string_view kStandIn =
    "#!/bin/sh\ncat >/dev/null\necho '{\"ok\":true,\"text\":\"done\",\"actions\":[]}'\n";

std::string item_id(const char* kind, int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s-%04d-4000-8000-%012d", kind, n, n);
  return buf;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "work_bench: %s\n", what.c_str());
  std::exit(1);
}

struct World {
  fs::path dir;
  std::string ledger, engine, project;

  World() {
    std::string tmpl = (fs::temp_directory_path() / "kestrel-work-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
    dir = tmpl;
    ledger = (dir / "ledger.db").string();
    engine = (dir / "bin" / "kiln-agent").string();
    project = (dir / "project").string();
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "home");
    fs::create_directories(project);
    std::ofstream(engine) << kStandIn;
    fs::permissions(engine, fs::perms::owner_all);

    auto db = ledger::Connection::open(ledger, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db || !db->exec(kTestLedgerSchema) || !db->exec("PRAGMA journal_mode=WAL")) die("ledger");
    for (const char* kind : {"a0c0ffee", "f100ffee", "f200ffee"}) {
      for (int i = 0; i < kItems + kWarmup; ++i) {
        auto insert = db->prepare(
            "INSERT INTO project_goals (id, project_key, text, acceptance_criteria, origin_host, "
            "created_at, updated_at) VALUES (?1, ?2, 'add a --version flag to the command', "
            "'prints the version and exits 0', 'node-x', 1700000000.0, 1700000000.0)");
        if (!insert || !insert->bind_text(1, item_id(kind, i)) ||
            !insert->bind_text(2, project) || !insert->run()) {
          die("filing items");
        }
      }
    }
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The agent run, as a user's shell would start it.
double time_agent(const World& w, const std::string& agent, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.program = agent;
  cmd.args = std::move(args);
  cmd.env_remove = {"KESTREL_HOME", "XDG_DATA_HOME", "KESTREL_AGENT_SESSION"};
  cmd.env = {{"HOME", (w.dir / "home").string()},
             {"PATH", (w.dir / "bin").string() + ":/usr/bin:/bin"},
             {"KESTREL_LEDGER", w.ledger},
             {"KESTREL_NODE", "bench"}};
  const auto start = Clock::now();
  const proc::Outcome o = proc::capture(cmd);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (o.code != 0) die("kestrel-agent " + cmd.args.front() + " failed: " + o.reason());
  return ms;
}

// The two writes of a worked item, each ending "WHERE id = " so that the
// caller appends the id its own way.
constexpr std::string_view kClaimSql =
    "UPDATE project_goals SET claimed_by_node = 'bench', claimed_at = "
    "'2025-01-01T00:00:00.000Z', updated_at = 1.0 WHERE id = ";
constexpr std::string_view kCloseSql =
    "UPDATE project_goals SET status = 'met', done = 1, assessment_note = 'done', shipped_by = "
    "'bench', updated_at = 2.0 WHERE id = ";

// One floor run: the claim write, the same engine start with the same
// brief, the close write. `write(sql)` commits one statement.
template <class Write>
double time_floor(const World& w, const std::string& brief, Write write) {
  proc::Command engine;
  engine.program = w.engine;
  engine.args = {"--tools", "ro", "--json", "--cwd", w.project};
  engine.cwd = w.project;
  engine.input = brief;
  const auto start = Clock::now();
  const bool claimed = write(kClaimSql);
  const proc::Outcome o = proc::capture(engine);
  const bool closed = write(kCloseSql);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!claimed || !closed || o.code != 0) die("a floor run failed");
  return ms;
}

// Writes on this harness's open connection: no program of our own starts.
double time_floor_in_process(const World& w, ledger::Connection& db, const std::string& id,
                             const std::string& brief) {
  return time_floor(w, brief, [&](std::string_view sql) {
    auto st = db.prepare(std::string(sql) + "?1");
    return st && st->bind_text(1, id) && st->run();
  });
}

// Writes with the sqlite3 shell, as a script doing the job by hand would.
double time_floor_tools(const World& w, const std::string& id, const std::string& brief) {
  return time_floor(w, brief, [&](std::string_view sql) {
    proc::Command cmd;
    cmd.program = "/usr/bin/sqlite3";
    cmd.args = {w.ledger, std::string(sql) + "'" + id + "'"};
    return proc::capture(cmd).code == 0;
  });
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_WorkItemVsFloor(benchmark::State& state) {
  const char* agent = std::getenv("KESTREL_AGENT_BIN");
  if (agent == nullptr || *agent == '\0') die("set KESTREL_AGENT_BIN to the kestrel-agent binary");
  World w;
  auto db = ledger::open_ledger_at(w.ledger);
  if (!db) die(db.error());

  std::vector<double> work_ms, floor_ms, tools_ms, start_ms;
  int i = 0;
  for (auto _ : state) {
    const std::string work_id = item_id("a0c0ffee", i);
    const std::string floor_id = item_id("f100ffee", i);
    auto item = ledger::get_item(*db, floor_id);
    if (!item || !*item) die("no item " + floor_id);
    const std::string brief = ledger::dispatch_brief(**item);
    const double a = time_agent(w, agent, {"work", work_id});
    const double b = time_floor_in_process(w, *db, floor_id, brief);
    const double c = time_floor_tools(w, item_id("f200ffee", i), brief);
    const double d = time_agent(w, agent, {"--describe"});
    if (i++ >= kWarmup) {
      work_ms.push_back(a);
      floor_ms.push_back(b);
      tools_ms.push_back(c);
      start_ms.push_back(d);
    }
  }
  const double work = median(work_ms), floor = median(floor_ms), tools = median(tools_ms),
               start = median(start_ms);
  state.counters["work_median_ms"] = work;
  state.counters["floor_median_ms"] = floor;
  state.counters["tool_floor_median_ms"] = tools;
  state.counters["start_median_ms"] = start;
  state.counters["ratio"] = work / floor;
  state.counters["ratio_to_tool_floor"] = work / tools;
  state.counters["ratio_past_start"] = (work - start) / floor;
}
BENCHMARK(BM_WorkItemVsFloor)
    ->Iterations(kItems + kWarmup)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
