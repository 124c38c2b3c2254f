// A fleet draining a server ledger while the server fails over: the URI
// names a primary and its synchronous standby (`host=a,b`,
// `target_session_attrs=read-write`), the primary stops at once in the
// middle of the drain and the standby is promoted. Runs only in the test
// pass that has a server ($KESTREL_TEST_PG), on a pair of its own
// (tests/pg/pair.sh), and not under the sanitizers: one optimised build
// carries it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "sanitized.h"
#include "work_world.h"

namespace e2e {
namespace {

const char* const kReport = R"({"ok":true,"text":"done"})";
const std::string kPair = Sandbox::source_dir() + "/tests/pg/pair.sh";

// How long one `work` run may take when the server goes away under it: a
// statement's deadline (10 s, connecting to both hosts included) and its
// cancel window, the 5 s lock wait, and slack for a loaded machine. The
// engine answers at once.
constexpr double kRunDeadlineS = 40.0;

struct Pair {
  Sandbox& sb;
  std::string dir = "/tmp/kestrel-pgf-" + std::to_string(::getpid());
  Result started = sb.run_program("/usr/bin/env", {"bash", kPair, "start", dir});
  std::string uri = "postgresql://postgres@/kestrel?host=" + dir + "/a," + dir +
                    "/b&target_session_attrs=read-write";

  ~Pair() { (void)sb.run_program("/usr/bin/env", {"bash", kPair, "stop", dir}); }
  Result failover() const { return sb.run_program("/usr/bin/env", {"bash", kPair, "failover", dir}); }
};

// How one run ended, and how long it took.
struct TimedRun {
  std::string node, id;
  int code = -1;
  double seconds = 0;
  std::string rest;  // the JSON line (exit 0 or 1) or the last line of stderr
};

// One shell loop per node, all at once, each running `work` once per item
// of its walk; `meanwhile` runs while they do.
std::vector<TimedRun> drain(const WorkWorld& w, const std::vector<std::vector<std::string>>& walks,
                            const std::function<void()>& meanwhile) {
  std::vector<Result> shells(walks.size());
  std::vector<std::thread> threads;
  for (std::size_t n = 0; n < walks.size(); ++n) {
    std::string walk;
    for (const auto& id : walks[n]) walk += " " + id;
    const std::string errf = w.sb.root() + "/err-" + std::to_string(n);
    const std::string script =
        "export KESTREL_NODE=node-" + std::to_string(n) + "\nfor id in" + walk +
        "; do\n  t0=$(date +%s.%N)\n  out=$('" + Sandbox::agent_binary() +
        "' work \"$id\" --json 2>'" + errf + "')\n  rc=$?\n  t1=$(date +%s.%N)\n"
        "  [ $rc = 0 ] || [ $rc = 1 ] || out=$(tail -n 1 '" + errf +
        "')\n  printf '%s %s %s %s\\n' \"$id\" $rc \"$(awk \"BEGIN { print $t1 - $t0 }\")\" \"$out\"\ndone";
    threads.emplace_back([&w, &shells, n, script] {
      shells[n] = w.sb.run_program("/bin/sh", {"-c", script});
    });
  }
  meanwhile();
  for (auto& t : threads) t.join();
  std::vector<TimedRun> runs;
  for (std::size_t n = 0; n < shells.size(); ++n) {
    EXPECT_EQ(shells[n].code, 0) << shells[n].err;
    for (const auto& line : lines(shells[n].out)) {
      TimedRun run;
      run.node = "node-" + std::to_string(n);
      std::istringstream in(line);
      in >> run.id >> run.code >> run.seconds;
      std::getline(in >> std::ws, run.rest);
      runs.push_back(std::move(run));
    }
    EXPECT_EQ(lines(shells[n].out).size(), walks[n].size()) << "node-" << n;
  }
  return runs;
}

class PgFailover : public ::testing::Test {
 protected:
  void SetUp() override {
#if KESTREL_TEST_ASAN
    GTEST_SKIP() << "one build carries the failover drain";
#endif
    if (!on_server()) GTEST_SKIP() << "needs the test server ($KESTREL_TEST_PG)";
  }
};

// 16 nodes drain 96 items; a quarter of the way in, the primary stops at
// once and the standby is promoted. Every run ends within its deadline
// with a result or a plain error; no item is closed twice; and nothing a
// run was told is lost: a second pass by the same nodes closes every item
// the first left, on the promoted standby.
TEST_F(PgFailover, SixteenNodesDrainAcrossAPromotionClosingNothingTwice) {
  constexpr int kNodes = 16, kItems = 96, kWalk = 12;
  WorkWorld w;
  Pair pair{w.sb};
  ASSERT_EQ(pair.started.code, 0) << pair.started.err;
  w.move_ledger(pair.uri);
  // An engine that takes a moment, so that runs are in flight, some with
  // their engine working, when the primary stops.
  w.engine("sleep 0.2\n" + prints(kReport));
  std::vector<std::string> ids;
  for (int i = 0; i < kItems; ++i) {
    ids.push_back("fo-" + std::to_string(1000 + i));
    if (i % 2 == 0) {
      w.goal(ids.back());
    } else {
      w.todo(ids.back());
    }
  }
  auto row_of = [&](std::size_t i) { return i % 2 == 0 ? w.goal_row(ids[i]) : w.todo_row(ids[i]); };
  std::vector<std::vector<std::string>> walks;
  for (int n = 0; n < kNodes; ++n) {
    std::vector<std::string> walk;
    // Each node starts at its own place and wraps, so every item is
    // offered to two nodes.
    for (int k = 0; k < kWalk; ++k) walk.push_back(ids[(k + n * kItems / kNodes) % kItems]);
    walks.push_back(walk);
  }

  auto closed_now = [&] {
    auto r = w.sb.run_program(
        "/usr/bin/psql", {"-X", "-At", w.ledger, "-c",
                          "SELECT (SELECT count(*) FROM project_goals WHERE shipped_by <> '') + "
                          "(SELECT count(*) FROM project_todos WHERE shipped_by <> '')"});
    return r.code == 0 ? std::stoi(r.out) : -1;
  };
  int closed_before_failover = 0;
  auto fail_over_midway = [&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (closed_now() < kItems / 4 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    closed_before_failover = closed_now();
    auto r = pair.failover();
    EXPECT_EQ(r.code, 0) << r.err;
  };

  std::map<std::string, std::string> closer;
  // Nodes whose close of an item was cut off with the server: the close
  // may have reached the standby before the answer was lost.
  std::map<std::string, std::set<std::string>> unsure;
  std::map<std::string, int> failures;  // first pass: each message's first words
  for (int pass = 0; pass < 2; ++pass) {
    const std::function<void()> meanwhile = fail_over_midway;
    const auto runs = drain(w, walks, pass == 0 ? meanwhile : [] {});
    for (const TimedRun& run : runs) {
      EXPECT_LE(run.seconds, kRunDeadlineS) << run.id << " " << run.rest;
      if (run.code == 0) {
        EXPECT_TRUE(closer.emplace(run.id, run.node).second) << run.id << " closed twice";
        continue;
      }
      if (pass == 0) {
        // The JSON's failure, or the error line, without ids and names.
        static const std::regex varying("fo-?\\d+|node-\\d+|\"cwd\":\"[^\"]*\"|\"duration_ms\":\\d+");
        ++failures[std::regex_replace(run.rest, varying, "…")];
      }
      // A loss, or the server's absence said plainly.
      EXPECT_TRUE(run.code == 1 || run.code == 2) << run.id << " " << run.rest;
      EXPECT_FALSE(run.rest.empty()) << run.id;
      if (run.code == 1) unsure[run.id].insert(run.node);
    }
    // The failover came in the middle of the drain, and the drain went on
    // on the promoted standby.
    if (pass == 0) {
      EXPECT_LT(closed_before_failover, kItems);
      EXPECT_GT(closed_now(), closed_before_failover);
    }
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Row row = row_of(i);
    EXPECT_EQ(text_of(row, "status"), i % 2 == 0 ? "met" : "done") << ids[i];
    const std::string shipped_by = text_of(row, "shipped_by");
    if (closer.contains(ids[i])) {
      EXPECT_EQ(shipped_by, closer[ids[i]]) << ids[i];
    } else {
      EXPECT_TRUE(unsure[ids[i]].contains(shipped_by)) << ids[i] << " closed by " << shipped_by;
    }
  }
  std::cout << closed_before_failover << " of " << kItems << " closed before the failover, "
            << closer.size() << " by a run that said so\n";
  for (const auto& [message, count] : failures) std::cout << count << " × " << message << "\n";
}

}  // namespace
}  // namespace e2e
