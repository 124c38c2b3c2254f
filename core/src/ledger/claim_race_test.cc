// Claims under real concurrency: separate processes on one ledger file,
// each with its own connection, as nodes and agents share a ledger.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "ledger/db.h"
#include "ledger/test_ledger.h"
#include "ledger/work.h"

namespace ledger {
namespace {

using namespace std::chrono_literals;

std::string item_id(int i) { return "race-" + std::to_string(1000 + i); }

// Runs `body` in a child process that exits with its result, and gives
// the child's pid. Only SQLite work happens in the child.
template <class Body>
pid_t spawn(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ClaimRace, EveryItemEndsWithExactlyOneWinner) {
  constexpr int kProcesses = 8;
  constexpr int kItems = 200;
  testing::TestLedger l;
  l.exec("BEGIN");
  for (int i = 0; i < kItems; ++i) l.add_goal(item_id(i));
  l.exec("COMMIT");

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    std::string node = "node-" + std::to_string(p);
    std::string log_path = l.dir() / (node + ".log");
    children.push_back(spawn([&, node, log_path] {
      auto db = open_ledger_at(l.path());
      if (!db) return 3;
      std::ofstream log(log_path);
      // One line per item: "won", or the holder named by AlreadyClaimed,
      // or "error: <message>".
      for (int i = 0; i < kItems; ++i) {
        auto got = claim(*db, item_id(i), Identity{node, "s"});
        if (got) {
          log << item_id(i) << " won\n";
        } else if (auto lost = got.error().as<WorkError::AlreadyClaimed>()) {
          log << item_id(i) << " lost " << lost->node << "\n";
        } else {
          log << item_id(i) << " error: " << got.error().message() << "\n";
        }
      }
      return log.good() ? 0 : 4;
    }));
  }
  for (pid_t pid : children) EXPECT_EQ(wait_exit_code(pid), 0);

  std::map<std::string, std::string> winner_of;   // item -> node that saw "won"
  std::map<std::string, int> reports;             // item -> lines seen
  std::vector<std::pair<std::string, std::string>> losses;  // (item, named holder)
  for (int p = 0; p < kProcesses; ++p) {
    std::string node = "node-" + std::to_string(p);
    std::ifstream log(l.dir() / (node + ".log"));
    std::string line;
    while (std::getline(log, line)) {
      std::istringstream words(line);
      std::string id, verdict, holder;
      words >> id >> verdict >> holder;
      ++reports[id];
      if (verdict == "won") {
        EXPECT_FALSE(winner_of.contains(id)) << id << " won twice";
        winner_of[id] = node;
      } else if (verdict == "lost") {
        losses.emplace_back(id, holder);
      } else {
        ADD_FAILURE() << node << ": " << line;
      }
    }
  }
  ASSERT_EQ(winner_of.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) {
    const std::string id = item_id(i);
    EXPECT_EQ(reports[id], kProcesses) << id;
    EXPECT_EQ(l.text("project_goals", id, "claimed_by_node"), winner_of[id]) << id;
  }
  for (const auto& [id, holder] : losses) EXPECT_EQ(holder, winner_of[id]) << id;
}

// A child that takes the write lock and holds it for `hold`, then commits.
// It writes one byte to `ready` once the lock is held.
pid_t hold_write_lock(const std::string& path, std::chrono::milliseconds hold, int ready) {
  return spawn([&path, hold, ready] {
    auto db = open_ledger_at(path);
    if (!db || !db->exec("BEGIN IMMEDIATE")) return 3;
    char byte = 1;
    if (::write(ready, &byte, 1) != 1) return 4;
    std::this_thread::sleep_for(hold);
    return db->exec("COMMIT") ? 0 : 5;
  });
}

struct Timed {
  WorkResult<WorkItem> result;
  std::chrono::milliseconds took;
};

Timed claim_while_locked(testing::TestLedger& l, std::chrono::milliseconds hold) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t holder = hold_write_lock(l.path(), hold, fds[1]);
  char byte = 0;
  EXPECT_EQ(::read(fds[0], &byte, 1), 1);
  ::close(fds[0]);
  ::close(fds[1]);
  auto start = std::chrono::steady_clock::now();
  auto result = claim(l.db(), "busy-1", Identity{"node-a", "s"});
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_EQ(wait_exit_code(holder), 0);
  return {std::move(result), took};
}

TEST(ClaimBusy, WaitsOutAShortLockAndGivesUpAfterTheBusyTimeout) {
  testing::TestLedger l;
  l.add_goal("busy-1");

  auto waited = claim_while_locked(l, 2000ms);
  ASSERT_TRUE(waited.result) << waited.result.error().message();
  EXPECT_GE(waited.took, 1500ms);
  EXPECT_EQ(l.text("project_goals", "busy-1", "claimed_by_node"), "node-a");

  ASSERT_TRUE(release(l.db(), "busy-1", "node-a"));
  auto gave_up = claim_while_locked(l, 7000ms);
  ASSERT_FALSE(gave_up.result);
  EXPECT_EQ(gave_up.result.error().message(), "ledger error: database is locked");
  EXPECT_GE(gave_up.took, 4500ms);
  EXPECT_LT(gave_up.took, 6900ms);
  EXPECT_EQ(l.text("project_goals", "busy-1", "claimed_by_node"), "");
}

}  // namespace
}  // namespace ledger
