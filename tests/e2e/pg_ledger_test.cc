// The ledger on a PostgreSQL server under stress: row locks held past the
// wait, connections lost while the engine runs, the server stopped in the
// middle of a race, many nodes at once, and passwords that must never show.
// Runs only in the test pass that has a server ($KESTREL_TEST_PG); tests
// that stop a server start a private one, so the shared one stays up for
// the tests running beside them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ledger/db.h"
#include "ledger/work.h"
#include "race.h"
#include "relay.h"
#include "sanitized.h"
#include "work_world.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;

const char* const kReport = R"({"ok":true,"text":"done"})";
const std::string kServer = Sandbox::source_dir() + "/tests/pg/server.sh";

// The slow fault tests run in the optimised build only: they are
// about time and the network, and the sanitizer build's slowness would only
// stretch them.
bool sanitized_build() {
#if KESTREL_TEST_ASAN
  return true;
#else
  return false;
#endif
}
#define SKIP_WHEN_SANITIZED() \
  if (sanitized_build()) GTEST_SKIP() << "slow fault test: optimised build only"

// A cluster of this test's own, stopped and removed when the test ends.
struct PrivateServer {
  Sandbox& sb;
  std::string dir = "/tmp/kestrel-pgt-" + std::to_string(::getpid());
  Result started = sb.run_program("/usr/bin/env", {"bash", kServer, "start", dir});

  ~PrivateServer() { (void)sb.run_program("/usr/bin/env", {"bash", kServer, "stop", dir}); }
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
    w.move_ledger(uri(password));
  }
};

class PgLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_server()) GTEST_SKIP() << "needs the test server ($KESTREL_TEST_PG)";
  }
};

// A row lock held past the statement deadline: the cancelled claim is a
// passing refusal, tried again within the claim's window, so the run waits
// the lock out and works the item once instead of giving up on it.
TEST_F(PgLedger, ARowLockedPastTheDeadlineIsWaitedOutByTheClaimsRetries) {
  WorkWorld w;
  w.goal("g-row-locked");
  w.sb.set_env("KESTREL_LEDGER_TIMEOUT", "3");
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
  EXPECT_EQ(r.code, 0) << r.err;
  // At least one statement deadline passed before the claim went through.
  EXPECT_GE(waited, std::chrono::seconds(3));
  EXPECT_EQ(w.sb.run_count("kiln-agent"), 1);
  const Row row = w.goal_row("g-row-locked");
  EXPECT_EQ(text_of(row, "status"), "met");
  EXPECT_EQ(text_of(row, "claimed_by_node"), "test-node");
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

// The server is down when the engine ends and stays down past the retries
// (bounded here by the run's --timeout of 5 s): the run says so, exits 1,
// keeps the claim, and a rerun on this node once the server is back closes
// the item. The URI's password shows nowhere: not in messages, not in the JSON,
// not in the engine's arguments or brief.
TEST_F(PgLedger, AServerGoneWhenTheRunEndsKeepsTheClaimAndNeverShowsThePassword) {
  WorkWorld w;
  PrivateServer server{w.sb};
  // Trust authentication ignores the password; the URI still carries it.
  ASSERT_NO_FATAL_FAILURE(server.serve(w, "hunter2"));
  w.goal("g-gone");
  w.engine(server.line("crash") + "\n" + prints(kReport));
  auto r = w.work({"g-gone", "--json", "--timeout", "5"});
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

  // Once it is back, the rerun writes the kept report: the engine (which
  // would fail now) is not run again.
  auto back = w.sb.run_program("/bin/sh", {"-c", server.line("resume")});
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(text_of(w.goal_row("g-gone"), "claimed_by_node"), "test-node");
  w.engine("exit 9");
  r = w.work({"g-gone"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "done\n");
  EXPECT_NE(r.err.find("kestrel-agent: writing the outcome kept from an earlier run of ggone — "
                       "the engine is not run again\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(w.sb.run_count("kiln-agent"), 1);
  EXPECT_EQ(text_of(w.goal_row("g-gone"), "status"), "met");
  EXPECT_TRUE(text_of(w.goal_row("g-gone"), "assessment_note").starts_with("done\n\n— kiln-agent"));
}

// A kept report belongs to its claim: once an operator hands the claim back
// (the item may have changed since), a rerun works the item afresh.
TEST_F(PgLedger, AKeptReportIsDroppedWhenTheClaimWasHandedBack) {
  SKIP_WHEN_SANITIZED();
  WorkWorld w;
  PrivateServer server{w.sb};
  ASSERT_NO_FATAL_FAILURE(server.serve(w));
  w.goal("g-handed");
  w.engine(server.line("crash") + "\n" + prints(kReport));
  auto r = w.work({"g-handed", "--timeout", "3"});
  ASSERT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("(the engine's report is kept: a rerun does not run it again)"),
            std::string::npos)
      << r.err;
  auto back = w.sb.run_program("/bin/sh", {"-c", server.line("resume")});
  ASSERT_EQ(back.code, 0) << back.err;
  exec_sql(w.ledger, "UPDATE project_goals SET claimed_by_node = '', claimed_session = NULL, "
                     "claimed_at = '' WHERE id = 'g-handed'");
  w.engine(prints(R"({"ok":true,"text":"worked again"})"));
  r = w.work({"g-handed"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "worked again\n");
  EXPECT_EQ(w.sb.run_count("kiln-agent"), 2);
  EXPECT_TRUE(text_of(w.goal_row("g-handed"), "assessment_note").starts_with("worked again"));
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

namespace e2e {
namespace {

// ---- Column types ----------------------------------------------------------

// A site's own column types, one table at a time: the item is claimed,
// worked and closed (a goal and a todo), and a failed run hands it back.
TEST_F(PgLedger, SupportedColumnTypesWorkForClaimReleaseAndCompletion) {
  struct Case {
    std::string name;
    std::string alter;  // SQL run on the fresh ledger
  };
  const std::vector<Case> cases = {
      {"numeric updated_at beside a real last_assessed_at",
       "ALTER TABLE project_goals ALTER COLUMN updated_at TYPE numeric;"
       "ALTER TABLE project_todos ALTER COLUMN updated_at TYPE numeric"},
      {"every column its own choice",
       "ALTER TABLE project_goals ALTER COLUMN updated_at TYPE numeric, "
       "ALTER COLUMN last_assessed_at TYPE double precision, "
       "ALTER COLUMN created_at TYPE numeric(20,6), ALTER COLUMN shipped_at TYPE timestamptz "
       "USING NULL, ALTER COLUMN claimed_by_node TYPE varchar(200), "
       "ALTER COLUMN shipped_by TYPE varchar(64), ALTER COLUMN claimed_at TYPE varchar, "
       "ALTER COLUMN done DROP DEFAULT, ALTER COLUMN done TYPE boolean USING done <> 0, "
       "ALTER COLUMN done SET DEFAULT false, ALTER COLUMN id TYPE varchar(100);"
       "ALTER TABLE project_todos ALTER COLUMN updated_at TYPE numeric, "
       "ALTER COLUMN completed_at TYPE double precision, ALTER COLUMN shipped_at TYPE "
       "timestamp USING NULL, ALTER COLUMN shipped_by TYPE varchar, "
       "ALTER COLUMN claimed_by_node TYPE varchar(200)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkWorld w;
    exec_sql(w.ledger, c.alter);
    w.goal("g-types");
    w.todo("t-types");
    w.goal("g-types-fails");
    w.engine(prints(kReport));
    auto r = w.work({"g-types"});
    EXPECT_EQ(r.code, 0) << r.err;
    r = w.work({"t-types"});
    EXPECT_EQ(r.code, 0) << r.err;
    w.engine(prints(R"({"ok":false,"error":"boom"})"));
    r = w.work({"g-types-fails"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(text_of(w.goal_row("g-types"), "status"), "met");
    EXPECT_EQ(text_of(w.goal_row("g-types"), "shipped_by"), "test-node");
    EXPECT_EQ(text_of(w.todo_row("t-types"), "status"), "done");
    EXPECT_EQ(text_of(w.goal_row("g-types-fails"), "claimed_by_node"), "");
    EXPECT_EQ(text_of(w.goal_row("g-types-fails"), "status"), "open");
  }
}

// Layouts the statements cannot write are refused when the ledger is
// opened, before anything is claimed or run.
TEST_F(PgLedger, UnsupportedColumnTypesAreRefusedAtOpen) {
  struct Case {
    std::string alter;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"ALTER TABLE project_goals ALTER COLUMN id TYPE uuid USING NULL",
       "project_goals.id is uuid, but it must be text or varchar"},
      {"ALTER TABLE project_todos ALTER COLUMN updated_at TYPE bigint",
       "project_todos.updated_at is int8, but it must be double precision or numeric"},
      {"ALTER TABLE project_goals ALTER COLUMN claimed_by_node TYPE character(40)",
       "project_goals.claimed_by_node is bpchar, but it must be text or varchar"},
      // Compares that fold case, or cut a long name short, would let a
      // compare-and-set match a row it must not.
      {"CREATE EXTENSION IF NOT EXISTS citext SCHEMA public;"
       "ALTER TABLE project_todos ALTER COLUMN claimed_by_node TYPE public.citext",
       "project_todos.claimed_by_node is citext, but it must be text or varchar"},
      {"CREATE EXTENSION IF NOT EXISTS citext SCHEMA public;"
       "CREATE DOMAIN node_ci AS public.citext;"
       "ALTER TABLE project_goals ALTER COLUMN shipped_by TYPE node_ci",
       "project_goals.shipped_by is citext, but it must be text or varchar"},
      {"ALTER TABLE project_goals ALTER COLUMN claimed_by_node TYPE name",
       "project_goals.claimed_by_node is name, but it must be text or varchar"},
      {"CREATE COLLATION ci (provider = icu, locale = 'und-u-ks-level2', deterministic = false);"
       "ALTER TABLE project_goals ALTER COLUMN claimed_by_node TYPE varchar(80) COLLATE ci",
       "project_goals.claimed_by_node has the nondeterministic collation \"ci\""},
      {"ALTER TABLE project_todos DROP COLUMN completed_at",
       "project_todos has no column completed_at, which this program writes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alter);
    WorkWorld w;
    exec_sql(w.ledger, c.alter);
    exec_sql(w.ledger, "INSERT INTO project_todos (id, project_key, text, created_at, updated_at) "
                       "VALUES ('t-refused', '" + w.project + "', 'x', 1, 1)");
    w.engine(prints(kReport));
    auto r = w.work({"t-refused"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("cannot open the ledger on postgresql://postgres@/kestrel?host="),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": unsupported ledger layout: " + c.said), std::string::npos) << r.err;
    EXPECT_FALSE(w.sb.ran("kiln-agent"));
    EXPECT_EQ(text_of(w.todo_row("t-refused"), "claimed_by_node"), "");
  }
}

// A deadline that is not a whole number of seconds from 1 to 3600 is
// refused before anything is opened.
TEST_F(PgLedger, ABadStatementDeadlineIsRefused) {
  WorkWorld w;
  w.goal("g-deadline");
  w.engine(prints(kReport));
  for (const char* value : {"0", "abc", "2.5", "3601", " 5"}) {
    w.sb.set_env("KESTREL_LEDGER_TIMEOUT", value);
    auto r = w.work({"g-deadline"});
    EXPECT_EQ(r.code, 2) << value;
    EXPECT_EQ(lines(r.err).back(),
              "kestrel-agent: KESTREL_LEDGER_TIMEOUT must be a whole number of seconds from 1 to "
              "3600, got '" + std::string(value) + "'")
        << r.err;
  }
  EXPECT_FALSE(w.sb.ran("kiln-agent"));
  EXPECT_EQ(text_of(w.goal_row("g-deadline"), "claimed_by_node"), "");
}

// ---- Faults between the node and the server --------------------------------


const std::string kClaimSent = "SET claimed_by_node = $1, claimed_session";
const std::string kReleaseSent = "SET claimed_by_node = '', claimed_session = NULL";
const std::string kGoalCloseSent = "UPDATE project_goals SET status = 'met'";
const std::string kTodoCloseSent = "UPDATE project_todos SET status = 'done'";

// A world whose runs reach the shared test server through a relay.
struct RelayedWorld : WorkWorld {
  Relay relay{server_dir() + "/.s.PGSQL.5432"};
  RelayedWorld() {
    sb.set_env("KESTREL_LEDGER", relay.route(ledger));
    sb.set_env("KESTREL_LEDGER_TIMEOUT", "2");
  }
};

// The connection is lost after a claim, a completion or a release was
// forwarded and before its answer came back (the connection cut, or the
// answer swallowed and the statement's deadline passed). The row decides:
// the run goes on as if the answer had come, the engine runs once, and
// nothing is reported failed that happened.
TEST_F(PgLedger, AnAnswerLostInFlightIsResolvedByReadingTheRow) {
  SKIP_WHEN_SANITIZED();
  struct Case {
    std::string name;
    bool swallow;  // else the connection is cut
    std::string statement;
    bool todo = false;
    bool engine_fails = false;
  };
  const std::vector<Case> cases = {
      {"claim cut", false, kClaimSent},
      {"claim swallowed", true, kClaimSent},
      {"goal completion cut", false, kGoalCloseSent},
      {"goal completion swallowed", true, kGoalCloseSent},
      {"todo completion cut", false, kTodoCloseSent, true},
      {"release cut", false, kReleaseSent, false, true},
      {"release swallowed", true, kReleaseSent, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayedWorld w;
    const std::string id = c.todo ? "t-lost" : "g-lost";
    if (c.todo) {
      w.todo(id);
    } else {
      w.goal(id);
    }
    w.engine(prints(c.engine_fails ? R"({"ok":false,"error":"boom"})" : kReport));
    if (c.swallow) {
      w.relay.swallow_after(c.statement);
    } else {
      w.relay.drop_after(c.statement);
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = w.work({id});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(w.relay.fired());
    EXPECT_EQ(w.sb.run_count("kiln-agent"), 1);
    const Row row = c.todo ? w.todo_row(id) : w.goal_row(id);
    const auto err = lines(r.err);
    if (c.engine_fails) {
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_EQ(err.back(), "(claim released — the item is open again)") << r.err;
      EXPECT_EQ(text_of(row, "claimed_by_node"), "");
    } else {
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(err.back().ends_with(c.todo ? "a todo keeps no evidence in the ledger"
                                              : "ms · evidence in the ledger"))
          << r.err;
      EXPECT_EQ(text_of(row, "status"), c.todo ? "done" : "met");
      EXPECT_EQ(text_of(row, "shipped_by"), "test-node");
    }
  }
}

// A flow that stalls (nothing answers, nothing resets) never hangs a node:
// every statement has a deadline. A stall that heals within the outcome's
// retry window costs nothing; a lasting one ends the run within the
// window with the claim kept for a rerun.
TEST_F(PgLedger, AStalledFlowEndsInTimeAndLosesNoWork) {
  SKIP_WHEN_SANITIZED();
  struct Case {
    std::string name;
    int heal_after_s;  // after the engine's start; 0: never
    int code;
    int bound_s;
  };
  const std::vector<Case> cases = {
      {"stall during the run, healed after it", 4, 0, 40},
      {"lasting partition", 0, 1, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayedWorld w;
    w.goal("g-stall");
    const std::string marker = w.sb.root() + "/engine-started";
    w.engine("touch '" + marker + "'; sleep 1\n" + prints(kReport));
    std::thread faults([&] {
      if (!wait_for_file(marker)) return;
      w.relay.stall();
      if (c.heal_after_s == 0) return;
      std::this_thread::sleep_for(std::chrono::seconds(c.heal_after_s));
      w.relay.heal();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = w.work({"g-stall", "--timeout", "10"});
    const auto took = std::chrono::steady_clock::now() - start;
    faults.join();
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_LT(took, std::chrono::seconds(c.bound_s));
    EXPECT_EQ(w.sb.run_count("kiln-agent"), 1);
    const Row row = w.goal_row("g-stall");
    EXPECT_EQ(text_of(row, "claimed_by_node"), "test-node");
    if (c.code == 0) {
      EXPECT_EQ(text_of(row, "status"), "met");
    } else {
      EXPECT_EQ(text_of(row, "status"), "open");
      EXPECT_EQ(lines(r.err).back(),
                "(the claim stays with this node — rerun `work` here to close it)")
          << r.err;
    }
  }
}

// The server is down for about 7 s just as the engine finishes: writing the
// outcome waits for it, and the engine's work is not run again.
TEST_F(PgLedger, AServerBlipAsTheEngineFinishesDoesNotWasteTheRun) {
  SKIP_WHEN_SANITIZED();
  WorkWorld w;
  PrivateServer server{w.sb};
  ASSERT_NO_FATAL_FAILURE(server.serve(w));
  w.goal("g-blip");
  // The restart runs in a session of its own, so the leftovers of the
  // engine's group that are ended after its exit do not include it; the
  // engine waits until it is there, or it could still be in the group then.
  const std::string detached = w.sb.root() + "/detached";
  w.engine(server.line("crash") + "\nsetsid sh -c \"touch '" + detached + "'; sleep 7; " +
           server.line("resume") + "\" </dev/null >/dev/null 2>&1 &\n" +
           "while [ ! -e '" + detached + "' ]; do sleep 0.05; done\n" + prints(kReport));
  const auto start = std::chrono::steady_clock::now();
  auto r = w.work({"g-blip"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(w.sb.run_count("kiln-agent"), 1);
  EXPECT_EQ(text_of(w.goal_row("g-blip"), "status"), "met");
}

// No server connection is held while the engine works: the engine counts
// the run's connections on the server from inside the run.
TEST_F(PgLedger, NoConnectionIsHeldWhileTheEngineWorks) {
  WorkWorld w;
  w.goal("g-idle");
  const std::string name = "kestrel-idle-" + std::to_string(::getpid());
  w.sb.set_env("PGAPPNAME", name);
  const std::string count = w.sb.root() + "/held";
  w.engine("psql -X -At '" + w.ledger + "' -c \"SELECT count(*) FROM pg_stat_activity WHERE "
           "application_name = '" + name + "' AND pid <> pg_backend_pid()\" > '" + count +
           "'\n" + prints(kReport));
  auto r = w.work({"g-idle"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(w.sb.read_file(count), "0\n");
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A port on 127.0.0.1 that was free a moment ago.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// PgBouncer in transaction mode (tests/pg/pooler.sh) in front of the test
// server, and a database of its own on the server that the world's ledger
// moves to: `uri` reaches it through the pooler.
struct Pooler {
  const std::string script = Sandbox::source_dir() + "/tests/pg/pooler.sh";
  const std::string dir = "/tmp/kestrel-pool-" + std::to_string(::getpid());
  const std::string db = "kestrel_pool_" + std::to_string(::getpid());
  const int port = free_port();
  const Sandbox& sb;
  Result started;

  explicit Pooler(WorkWorld& w) : sb(w.sb) {
    started = sb.run_program("/usr/bin/env", {"bash", script, "start", dir, server_dir(),
                                           std::to_string(port)});
    const std::string admin = "postgresql:///postgres?host=" + server_dir() + "&user=postgres";
    exec_sql(admin, "DROP DATABASE IF EXISTS " + db);
    exec_sql(admin, "CREATE DATABASE " + db);
    w.ledger = "postgresql:///" + db + "?host=" + server_dir() + "&user=postgres";
    create_ledger(w.ledger);
  }
  ~Pooler() { (void)sb.run_program("/usr/bin/env", {"bash", script, "stop", dir}); }
  std::string uri() const { return "postgresql://fleet@127.0.0.1:" + std::to_string(port) + "/" + db; }
  // The pooler's own socket, for a relay in front of it.
  std::string socket() const { return dir + "/.s.PGSQL." + std::to_string(port); }
};

// Runs share server sessions statement by statement, with fewer server
// connections than runs at once, and every item is still claimed, worked
// and closed once.
TEST_F(PgLedger, RunsWorkThroughAPoolerInTransactionMode) {
  WorkWorld w;
  Pooler pooler(w);
  ASSERT_EQ(pooler.started.code, 0) << pooler.started.err;
  w.sb.set_env("KESTREL_LEDGER", pooler.uri());

  constexpr int kItems = 6;
  std::vector<std::string> ids;
  for (int i = 0; i < kItems; ++i) {
    ids.push_back("pooled-" + std::to_string(i));
    if (i % 2 == 0) {
      w.goal(ids.back());
    } else {
      w.todo(ids.back());
    }
  }
  w.engine("sleep 0.3\n" + prints(kReport));
  std::vector<Result> results(kItems);
  std::vector<std::thread> runs;
  for (int i = 0; i < kItems; ++i) {
    runs.emplace_back([&, i] { results[i] = w.work({ids[i]}); });
  }
  for (std::thread& t : runs) t.join();
  for (int i = 0; i < kItems; ++i) {
    EXPECT_EQ(results[i].code, 0) << ids[i] << ": " << results[i].err;
    const Row row = i % 2 == 0 ? w.goal_row(ids[i]) : w.todo_row(ids[i]);
    EXPECT_EQ(text_of(row, "status"), i % 2 == 0 ? "met" : "done") << ids[i];
    EXPECT_EQ(text_of(row, "shipped_by"), "test-node") << ids[i];
  }
}

// The server processes of the pooler's database.
std::set<std::string> server_processes(const Sandbox& sb, const std::string& db) {
  const Result r = sb.run_program(
      "/bin/sh", {"-c", "psql -X -At 'postgresql:///postgres?host=" + server_dir() +
                            "&user=postgres' -c \"SELECT pid FROM pg_stat_activity WHERE "
                            "datname = '" + db + "'\""});
  const auto pids = lines(r.out);
  return {pids.begin(), pids.end()};
}

// The claim's answer is lost through the pooler while its statement may
// still be running. The process id the pooler gave this connection is not
// a server process's, so the statement's process cannot be ended and the
// row read proves nothing: the claim's outcome is unknown, and no server
// process is ended on the strength of that id.
TEST_F(PgLedger, AnAnswerLostBehindAPoolerIsUnknownAndEndsNoServerProcess) {
  SKIP_WHEN_SANITIZED();
  WorkWorld w;
  Pooler pooler(w);
  ASSERT_EQ(pooler.started.code, 0) << pooler.started.err;
  w.goal("g-pooled");
  Relay relay{pooler.socket()};
  ::setenv("KESTREL_LEDGER_TIMEOUT", "2", 1);
  auto opened = ledger::open_ledger_at(relay.route("postgresql://postgres@/" + pooler.db +
                                                   "?host=" + pooler.dir));
  ::unsetenv("KESTREL_LEDGER_TIMEOUT");
  ASSERT_TRUE(opened) << opened.error();
  const std::set<std::string> before = server_processes(w.sb, pooler.db);
  relay.swallow_after(kClaimSent);
  auto r = ledger::claim(*opened, ledger::ItemRef{"g-pooled", ledger::WorkItem::Kind::Goal},
                         ledger::Identity{"n1", "s1"});
  EXPECT_TRUE(relay.fired());
  ASSERT_FALSE(r) << "settled through the pooler";
  EXPECT_TRUE(r.error().outcome_unknown()) << r.error().message();
  EXPECT_NE(r.error().message().find("a connection pooler stands between"), std::string::npos)
      << r.error().message();
  const std::set<std::string> after = server_processes(w.sb, pooler.db);
  for (const std::string& pid : before) EXPECT_TRUE(after.contains(pid)) << "ended: " << pid;
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The completion takes effect but its answer is lost, and the server stays
// out of reach past the retries: the run cannot know, says it could not
// close, and keeps the report. The rerun finds the item closed by this node
// under the same claim and reports the close, without the engine.
TEST_F(PgLedger, ACloseThatTookEffectUnseenIsReportedClosedByTheRerun) {
  SKIP_WHEN_SANITIZED();
  RelayedWorld w;
  w.goal("g-unseen");
  w.engine(prints(kReport));
  w.relay.drop_after(kGoalCloseSent);
  std::atomic<bool> done{false};
  std::thread partition([&] {
    while (!done && !w.relay.fired()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (w.relay.fired()) w.relay.stall();
  });
  auto r = w.work({"g-unseen", "--timeout", "3"});
  done = true;
  partition.join();
  w.relay.heal();
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("(the engine's report is kept: a rerun does not run it again)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(text_of(w.goal_row("g-unseen"), "status"), "met");

  r = w.work({"g-unseen"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(w.sb.run_count("kiln-agent"), 1);
}

}  // namespace
}  // namespace e2e
