// The ledger on a PostgreSQL server under stress: row locks held past the
// wait, connections lost while the engine runs, the server stopped in the
// middle of a race, many nodes at once, and passwords that must never show.
// Runs only in the test pass that has a server ($KESTREL_TEST_PG); tests
// that stop a server start a private one, so the shared one stays up for
// the tests running beside them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "race.h"
#include "work_world.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;

const char* const kReport = R"({"ok":true,"text":"done"})";
const std::string kServer = Sandbox::source_dir() + "/tests/pg/server.sh";

// A cluster of this test's own, stopped and removed when the test ends.
struct PrivateServer {
  Sandbox& sb;
  std::string dir = "/tmp/kestrel-pgt-" + std::to_string(::getpid());
  Result started = sb.run_program("/bin/bash", {kServer, "start", dir});

  ~PrivateServer() { (void)sb.run_program("/bin/bash", {kServer, "stop", dir}); }
  // The shell line the engine (or the test) runs to stop or restart it.
  std::string line(const std::string& action) const {
    return "bash '" + kServer + "' " + action + " '" + dir + "'";
  }
  std::string uri(const std::string& password = "") const {
    return "postgresql://postgres" + (password.empty() ? "" : ":" + password) +
           "@/kestrel?host=" + dir;
  }
  // Moves the world's ledger onto this server.
  void serve(WorkWorld& w, const std::string& password = "") const {
    ASSERT_EQ(started.code, 0) << started.err;
    w.ledger = uri(password);
    create_ledger(w.ledger);
    w.sb.set_env("KESTREL_LEDGER", w.ledger);
  }
};

class PgLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_server()) GTEST_SKIP() << "needs the test server ($KESTREL_TEST_PG)";
  }
};

// A row another writer keeps locked is waited for 5 s, then the claim fails
// with the server's own message and changes nothing.
TEST_F(PgLedger, ARowLockedPastTheWaitFailsTheClaimAndChangesNothing) {
  WorkWorld w;
  w.goal("g-row-locked");
  const Row before = w.goal_row("g-row-locked");
  const std::string marker = w.sb.root() + "/locked";
  const std::string holder = "psql -X -q '" + w.ledger +
                             "' >/dev/null <<'EOF'\nBEGIN;\nSELECT id FROM project_goals WHERE "
                             "id = 'g-row-locked' FOR UPDATE;\n\\! touch '" + marker +
                             "'\nSELECT pg_sleep(8);\nCOMMIT;\nEOF\n";
  Result held;
  std::thread lock([&] { held = w.sb.run_program("/bin/sh", {"-c", holder}); });
  ASSERT_TRUE(wait_for_file(marker));
  w.engine(prints(kReport));
  const auto start = std::chrono::steady_clock::now();
  auto r = w.work({"g-row-locked"});
  const auto waited = std::chrono::steady_clock::now() - start;
  lock.join();
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(lines(r.err).back(),
            "kestrel-agent: not working growlock: ledger error: canceling statement due to lock "
            "timeout");
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_FALSE(w.sb.ran("kiln-agent"));
  EXPECT_EQ(w.goal_row("g-row-locked"), before);
}

// The server restarts while the engine runs: the connection the run held
// is gone, the run reconnects once and writes the completion.
TEST_F(PgLedger, AConnectionLostDuringTheRunIsOpenedAgainOnce) {
  WorkWorld w;
  PrivateServer server{w.sb};
  ASSERT_NO_FATAL_FAILURE(server.serve(w));
  w.goal("g-restart");
  w.engine(server.line("crash") + " && " + server.line("resume") + "\n" + prints(kReport));
  auto r = w.work({"g-restart"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(text_of(w.goal_row("g-restart"), "status"), "met");
}

// The server is down when the engine ends: the run says so, exits 1, keeps
// the claim, and a rerun on this node once the server is back closes the
// item. The URI's password shows nowhere: not in messages, not in the JSON,
// not in the engine's arguments or brief.
TEST_F(PgLedger, AServerGoneWhenTheRunEndsKeepsTheClaimAndNeverShowsThePassword) {
  WorkWorld w;
  PrivateServer server{w.sb};
  // Trust authentication ignores the password; the URI still carries it.
  ASSERT_NO_FATAL_FAILURE(server.serve(w, "hunter2"));
  w.goal("g-gone");
  w.engine(server.line("crash") + "\n" + prints(kReport));
  auto r = w.work({"g-gone", "--json"});
  EXPECT_EQ(r.code, 1) << r.err;
  const Json j = Json::parse(r.out);
  EXPECT_EQ(j["closed"], false);
  EXPECT_EQ(j["released"], false);
  EXPECT_TRUE(j["failure"].get<std::string>().starts_with(
      "the run finished but the close failed: ledger error: "))
      << j["failure"];
  EXPECT_NE(r.err.find("kestrel-agent: could not close g-gone: ledger error: "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("the claim stays with this node"), std::string::npos) << r.err;
  for (const std::string& text : {r.out, r.err, w.sb.stdin_of("kiln-agent")}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
  for (const std::string& arg : w.sb.argv_of("kiln-agent")) {
    EXPECT_EQ(arg.find("hunter2"), std::string::npos) << arg;
  }

  // While it is down, the open itself fails, naming the server without
  // the password.
  r = w.work({"g-gone"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(lines(r.err).back().starts_with("kestrel-agent: cannot reach the ledger server "
                                              "postgresql://postgres@/kestrel?host=" + server.dir +
                                              ": "))
      << r.err;
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;

  auto back = w.sb.run_program("/bin/sh", {"-c", server.line("resume")});
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(text_of(w.goal_row("g-gone"), "claimed_by_node"), "test-node");
  w.engine(prints(kReport));
  r = w.work({"g-gone"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(text_of(w.goal_row("g-gone"), "status"), "met");
}

std::vector<std::string> file_items(const WorkWorld& w, int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    ids.push_back("pg-race-" + std::to_string(1000 + i));
    if (i % 2 == 0) {
      w.goal(ids.back());
    } else {
      w.todo(ids.back());
    }
  }
  return ids;
}

// Items are filed alternately as goals and todos.
Row item_row(const WorkWorld& w, const std::vector<std::string>& ids, std::size_t i) {
  return i % 2 == 0 ? w.goal_row(ids[i]) : w.todo_row(ids[i]);
}

int closed_count(const WorkWorld& w, const std::vector<std::string>& ids) {
  int closed = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) closed += !text_of(item_row(w, ids, i), "shipped_by").empty();
  return closed;
}

// The node a "claim missed" names as the holder, or "".
std::string holder_named(const std::string& message) {
  static const std::regex claimed("is already claimed by (\\S+) ");
  std::smatch m;
  return std::regex_search(message, m, claimed) ? m[1].str() : "";
}

// 32 nodes over 500 items with a stand-in engine that reports at once, each
// node's walk overlapping the next one's: every item is closed exactly
// once, and every node that lost an item was told who holds it.
TEST_F(PgLedger, ThirtyTwoNodesCloseFiveHundredItemsExactlyOnce) {
  constexpr int kNodes = 32, kItems = 500, kWalk = 24;
  WorkWorld w;
  w.engine(prints(kReport));
  w.sb.set_env("ASAN_OPTIONS", "detect_leaks=0");
  const auto ids = file_items(w, kItems);
  std::vector<std::vector<std::string>> walks;
  for (int n = 0; n < kNodes; ++n) walks.push_back(walk_of(ids, n, (kItems + kNodes - 1) / kNodes, kWalk));
  const auto nodes = race(w, walks);

  std::map<std::string, std::string> closer;
  std::vector<std::pair<std::string, std::string>> told;  // (item, holder named)
  for (const RaceNode& node : nodes) {
    ASSERT_EQ(node.shell.code, 0) << node.shell.err;
    ASSERT_EQ(node.runs.size(), static_cast<std::size_t>(kWalk));
    for (const RaceRun& run : node.runs) {
      ASSERT_TRUE(run.code == 0 || run.code == 2) << run.id << " " << run.rest;
      if (run.code == 0) {
        EXPECT_TRUE(closer.emplace(run.id, node.name).second) << run.id << " closed twice";
      } else if (run.rest.find("nothing left to work") == std::string::npos) {
        told.emplace_back(run.id, holder_named(run.rest));
        EXPECT_NE(told.back().second, "") << run.rest;
      }
    }
  }
  for (const auto& [id, holder] : told) EXPECT_EQ(holder, closer[id]) << id;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Row row = item_row(w, ids, i);
    EXPECT_EQ(text_of(row, "status"), i % 2 == 0 ? "met" : "done") << ids[i];
    EXPECT_EQ(text_of(row, "shipped_by"), closer[ids[i]]) << ids[i];
  }
}

// The server is stopped at once (as by a power cut) in the middle of a race
// and started again. Every run ends with a result or a clear error; no item
// is closed twice; and no claim is lost: a second pass by the same nodes
// closes every item the first pass left.
TEST_F(PgLedger, AServerStoppedMidRaceLosesNoClaimAndClosesNothingTwice) {
  constexpr int kNodes = 8, kItems = 80, kWalk = 20;
  WorkWorld w;
  PrivateServer server{w.sb};
  ASSERT_NO_FATAL_FAILURE(server.serve(w));
  w.engine(prints(kReport));
  w.sb.set_env("ASAN_OPTIONS", "detect_leaks=0");
  const auto ids = file_items(w, kItems);
  std::vector<std::vector<std::string>> walks;
  for (int n = 0; n < kNodes; ++n) walks.push_back(walk_of(ids, n, kItems / kNodes, kWalk));

  auto crash_midway = [&] {
    // Wait until some items are closed, then cut the server off for a
    // second.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (closed_count(w, ids) < kItems / 8 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto down = w.sb.run_program("/bin/sh", {"-c", server.line("crash")});
    EXPECT_EQ(down.code, 0) << down.err;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto up = w.sb.run_program("/bin/sh", {"-c", server.line("resume")});
    EXPECT_EQ(up.code, 0) << up.err;
  };

  std::map<std::string, int> closes;
  for (int pass = 0; pass < 2; ++pass) {
    const auto nodes = race(w, walks, pass == 0 ? crash_midway : std::function<void()>{});
    for (const RaceNode& node : nodes) {
      ASSERT_EQ(node.shell.code, 0) << node.shell.err;
      ASSERT_EQ(node.runs.size(), static_cast<std::size_t>(kWalk));
      for (const RaceRun& run : node.runs) {
        if (run.code == 0) {
          ++closes[run.id];
          continue;
        }
        // A loss, or the server's absence said plainly.
        EXPECT_TRUE(run.code == 1 || run.code == 2) << run.id << " " << run.rest;
        EXPECT_FALSE(run.rest.empty()) << run.id;
        if (pass == 1) {
          EXPECT_TRUE(run.rest.find("claim missed") != std::string::npos ||
                      run.rest.find("nothing left to work") != std::string::npos)
              << run.rest;
        }
      }
    }
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Row row = item_row(w, ids, i);
    EXPECT_EQ(text_of(row, "status"), i % 2 == 0 ? "met" : "done") << ids[i];
    EXPECT_LE(closes[ids[i]], 1) << ids[i];
  }
}

}  // namespace
}  // namespace e2e
