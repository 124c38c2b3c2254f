// `work` under abuse, with real processes on a real ledger: the verb killed
// outright mid-run, and many nodes racing over the same items.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "race.h"
#include "work_world.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;

// SIGKILL leaves no chance to release: the claim must stay with this node,
// keep every other node out, and let this node's rerun go on.
TEST(WorkReliability, KilledMidRunKeepsTheClaimForThisNodesRerun) {
  WorkWorld w;
  w.goal("g-killed");
  const std::string pids = w.sb.root() + "/pids";
  // The engine names the verb (its parent) and itself, then hangs.
  w.engine("echo \"$PPID $$\" > '" + pids + ".tmp' && mv '" + pids + ".tmp' '" + pids +
           "'\nexec sleep 60");

  Result killed;
  std::thread verb([&] { killed = w.work({"g-killed"}); });
  const bool started = wait_for_file(pids);
  pid_t verb_pid = 0, engine_pid = 0;
  if (started) {
    std::istringstream(w.sb.read_file(pids)) >> verb_pid >> engine_pid;
    ::kill(verb_pid, SIGKILL);
  }
  verb.join();
  if (engine_pid > 0) ::kill(engine_pid, SIGKILL);  // orphaned by the kill
  ASSERT_TRUE(started);
  EXPECT_EQ(killed.code, 128 + SIGKILL);
  EXPECT_EQ(text_of(w.goal_row("g-killed"), "claimed_by_node"), "test-node");

  w.engine(prints(R"({"ok":true,"text":"recovered"})"));
  w.sb.set_env("KESTREL_NODE", "other-node");
  auto r = w.work({"g-killed"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(lines(r.err).back(),
            "kestrel-agent: not working gkilled: claim missed: g-killed is already claimed by "
            "test-node — pick another item from `kestrel work list`");

  w.sb.set_env("KESTREL_NODE", "test-node");
  r = w.work({"g-killed"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "recovered\n");
  EXPECT_EQ(text_of(w.goal_row("g-killed"), "status"), "met");
}

// Eight nodes each walk all fifty items (from different starting points)
// with the bundled stand-in engine. Every item must be closed exactly once,
// by the node that claimed it, with its evidence.
TEST(WorkReliability, EightNodesRacingCloseEveryItemExactlyOnce) {
  constexpr int kNodes = 8, kItems = 50;
  WorkWorld w;
  w.sb.set_env("PATH", Sandbox::source_dir() + "/examples:/usr/bin:/bin");
  // Four hundred runs: in a sanitizer build the leak scan at each exit
  // would dominate; leaks are checked by every other test.
  w.sb.set_env("ASAN_OPTIONS", "detect_leaks=0");
  std::vector<std::string> ids;
  for (int i = 0; i < kItems; ++i) {
    ids.push_back("race-" + std::to_string(100 + i));
    if (i % 2 == 0) {
      w.goal(ids.back());
    } else {
      w.todo(ids.back());
    }
  }

  std::vector<std::vector<std::string>> walks;
  for (int n = 0; n < kNodes; ++n) walks.push_back(walk_of(ids, n, 7, kItems));
  const auto nodes = race(w, walks);

  std::map<std::string, int> closes;
  std::map<std::string, std::string> closer;
  for (const RaceNode& node : nodes) {
    ASSERT_EQ(node.shell.code, 0) << node.shell.err;
    ASSERT_EQ(node.runs.size(), static_cast<std::size_t>(kItems)) << node.shell.out;
    for (const RaceRun& run : node.runs) {
      // Losing the race is the only other allowed ending.
      ASSERT_TRUE(run.code == 0 || run.code == 2) << run.id << " " << run.rest;
      if (run.code == 2) {
        EXPECT_TRUE(run.rest.find("claim missed") != std::string::npos ||
                    run.rest.find("nothing left to work") != std::string::npos)
            << run.rest;
      } else {
        const Json j = Json::parse(run.rest);
        EXPECT_EQ(j["id"], run.id);
        EXPECT_EQ(j["closed"], true);
        ++closes[run.id];
        closer[run.id] = node.name;
      }
    }
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    EXPECT_EQ(closes[id], 1) << id;
    const Row row = i % 2 == 0 ? w.goal_row(id) : w.todo_row(id);
    ASSERT_FALSE(row.empty()) << id;
    EXPECT_EQ(text_of(row, "status"), i % 2 == 0 ? "met" : "done") << id;
    EXPECT_EQ(text_of(row, "shipped_by"), closer[id]) << id;
    EXPECT_EQ(text_of(row, "claimed_by_node"), closer[id]) << id;
    if (i % 2 == 0) {
      EXPECT_TRUE(text_of(row, "assessment_note").starts_with("Done with race")) << id;
    }
  }
}

}  // namespace
}  // namespace e2e
