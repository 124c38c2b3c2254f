// Whole `work` runs on a server ledger whose writes end in doubt or meet a
// passing fault: a write that may still land is never reported as not
// taken, whatever later attempts answer; a claim committed on a primary
// whose synchronous standby is gone is this node's; passing server faults
// keep the claim and the engine's report; a refused close keeps the report
// until the claim is known gone; a read-only server is left for a writable
// one. Runs only in the test pass that has a server ($KESTREL_TEST_PG),
// optimised build only (they are about time).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay.h"
#include "row_lock.h"
#include "sanitized.h"
#include "work_world.h"

namespace e2e {
namespace {

const char* const kReport = R"({"ok":true,"text":"done"})";
const char* const kFailed = R"({"ok":false,"error":"boom"})";
const std::string kPair = Sandbox::source_dir() + "/tests/pg/pair.sh";

const std::string kClaimSent = "SET claimed_by_node = $1, claimed_session";
const std::string kReleaseSent = "SET claimed_by_node = '', claimed_session = NULL";
const std::string kGoalCloseSent = "UPDATE project_goals SET status = 'met'";

const std::string kKeptNote = "(the claim stays with this node — rerun `work` here to close it)";
const std::string kMayLand = "it may still take effect";

class PgUnknown : public ::testing::Test {
 protected:
  void SetUp() override {
#if KESTREL_TEST_ASAN
    GTEST_SKIP() << "slow fault test: optimised build only";
#endif
    if (!on_server()) GTEST_SKIP() << "needs the test server ($KESTREL_TEST_PG)";
  }
};

// A world whose runs reach the shared test server through a relay, with
// a statement deadline of 2 s.
struct RelayedWorld : WorkWorld {
  Relay relay{server_dir() + "/.s.PGSQL.5432"};
  RelayedWorld() {
    sb.set_env("KESTREL_LEDGER", relay.route(ledger));
    sb.set_env("KESTREL_LEDGER_TIMEOUT", "2");
  }
};

// A world whose ledger is on a primary with a synchronous standby of this
// test's own (tests/pg/pair.sh), holding the goal `id`; statement deadline
// 2 s.
struct PairWorld : WorkWorld {
  std::string dir = "/tmp/kestrel-pgu-" + std::to_string(::getpid());
  Result started = sb.run_program("/bin/bash", {kPair, "start", dir});

  explicit PairWorld(const std::string& id) {
    if (started.code != 0) return;
    move_ledger(uri(primary()));
    goal(id);
    sb.set_env("KESTREL_LEDGER_TIMEOUT", "2");
  }
  ~PairWorld() { (void)sb.run_program("/bin/bash", {kPair, "stop", dir}); }
  std::string uri(const std::string& hosts) const {
    return "postgresql://postgres@/kestrel?host=" + hosts;
  }
  std::string primary() const { return dir + "/a"; }
  std::string standby() const { return dir + "/b"; }
};

// ---- Unknown stays unknown -----------------------------------------------------

// A write waits on a row lock past its deadline, and the path then refuses
// every new connection: neither the cancel nor the ending of its server
// process gets through, and every retry fails cleanly (a refused connect).
// The write lands once the lock is released, after the run has ended. The
// run must have said so: a claim ends "not closed" with the claim possibly
// this node's (never "nothing was claimed", exit 2), a close or a release
// that may still land says so instead of "the claim stays".
TEST_F(PgUnknown, AWriteThatMayStillLandIsNeverReportedNotTakenByALaterRetry) {
  struct Case {
    std::string name;
    std::string statement;     // the write held up by the lock
    bool engine_fails = false;  // the outcome is a release, not a close
  };
  const std::vector<Case> cases = {
      {"claim", kClaimSent},
      {"close", kGoalCloseSent},
      {"release", kReleaseSent, true},
  };
  // Longer than the run: the claim's or the outcome's window of 6 s (the
  // run's --timeout), the first attempt's deadline and slack.
  constexpr int kHeldS = 14;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayedWorld w;
    w.goal("g-doubt");
    const std::string started = w.sb.root() + "/engine-started";
    const std::string locked = w.sb.root() + "/locked-g-doubt";
    // The engine waits until the lock is held, so that its outcome meets it.
    w.engine("touch '" + started + "'\nwhile [ ! -e '" + locked + "' ]; do sleep 0.05; done\n" +
             prints(c.engine_fails ? kFailed : kReport));
    std::optional<RowLock> lock;
    std::thread locker;
    if (c.statement == kClaimSent) {
      lock.emplace(w, "g-doubt", kHeldS);
    } else {
      locker = std::thread([&] {
        if (wait_for_file(started)) lock.emplace(w, "g-doubt", kHeldS);
      });
    }
    w.relay.refuse_after(c.statement);
    const auto start = std::chrono::steady_clock::now();
    const Result r = w.work({"g-doubt", "--timeout", "6"});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The phase's window, then its last attempt's bound: three statements
    // of D + C (2 s each); the engine answers at once.
    const double bound = 6 + 3 * (2 + 2) + 2;
    std::cout << c.name << " in doubt: the run ended after " << took << " s (bound " << bound
              << " s)\n";
    EXPECT_LT(took, bound);
    if (locker.joinable()) locker.join();
    lock.reset();
    EXPECT_TRUE(w.relay.fired());
    // The lock is released: the held-up write lands a moment later.
    const auto landed = [&](const Row& row) {
      return c.statement == kClaimSent    ? text_of(row, "claimed_by_node") == "test-node"
             : c.engine_fails             ? text_of(row, "claimed_by_node").empty()
                                          : text_of(row, "status") == "met";
    };
    Row row = w.goal_row("g-doubt");
    for (int i = 0; i < 50 && !landed(row); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      row = w.goal_row("g-doubt");
    }
    // The line after the run's announcement.
    const auto err = lines(r.err);
    ASSERT_GE(err.size(), 2u) << r.err;
    const std::string& said = err[1];
    if (c.statement == kClaimSent) {
      ASSERT_EQ(text_of(row, "claimed_by_node"), "test-node") << "the fixture's claim never landed";
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_EQ(w.sb.run_count("kiln-agent"), 0);
      EXPECT_EQ(r.err.find("nothing was claimed"), std::string::npos) << r.err;
      EXPECT_TRUE(said.starts_with("kestrel-agent: gdoubt not closed: ")) << r.err;
      EXPECT_NE(said.find(kMayLand), std::string::npos) << r.err;
      EXPECT_EQ(err.back(), "(the claim may be this node's now — see above)") << r.err;
    } else if (c.engine_fails) {
      ASSERT_EQ(text_of(row, "claimed_by_node"), "") << "the fixture's release never landed";
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_TRUE(said.starts_with("kestrel-agent: could not release the claim on g-doubt"))
          << r.err;
      EXPECT_NE(said.find(kMayLand), std::string::npos) << r.err;
      EXPECT_EQ(said.find("the claim stays with this node"), std::string::npos) << r.err;
    } else {
      ASSERT_EQ(text_of(row, "status"), "met") << "the fixture's close never landed";
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_TRUE(said.starts_with("kestrel-agent: could not close g-doubt")) << r.err;
      EXPECT_NE(said.find(kMayLand), std::string::npos) << r.err;
      // The close that landed is this run's: the rerun reports it, and the
      // engine does not run again.
      w.relay.heal();
      const Result again = w.work({"g-doubt"});
      EXPECT_EQ(again.code, 0) << again.err;
      EXPECT_EQ(again.out, "done\n");
      EXPECT_EQ(w.sb.run_count("kiln-agent"), 1);
    }
  }
}

// ---- A primary without its synchronous standby -----------------------------------

// The standby is gone before the claim: the primary commits the claim but
// cannot confirm it. The claim is this node's all the same, and the run
// works the item (never "nothing was claimed", exit 2, with the item
// claimed by this node); the close meets the same primary, so it is kept
// with its report for a rerun, and its outcome is unknown.
TEST_F(PgUnknown, AClaimCommittedWithoutTheStandbyIsThisNodesClaim) {
  PairWorld w("g-alone");
  ASSERT_EQ(w.started.code, 0) << w.started.err;
  const Result stopped = w.sb.run_program("/bin/bash", {kPair, "stop-standby", w.dir});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  w.engine(prints(kReport));
  const Result r = w.work({"g-alone", "--timeout", "6"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err.find("nothing was claimed"), std::string::npos) << r.err;
  EXPECT_EQ(w.sb.run_count("kiln-agent"), 1) << r.err;
  EXPECT_NE(r.err.find(kMayLand), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(the engine's report is kept: a rerun does not run it again)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(lines(r.err).back(), kKeptNote) << r.err;
  EXPECT_EQ(text_of(w.goal_row("g-alone"), "claimed_by_node"), "test-node");
}

// ---- Passing faults ------------------------------------------------------------------

// The server refuses the close with a passing fault (raised by a trigger
// with the server's own SQLSTATE): disk full, out of memory, too many
// connections, an I/O error, a commit whose completion the server cannot
// tell. The run keeps the claim and the report, and once the fault has
// passed a rerun closes the item without running the engine again.
TEST_F(PgUnknown, PassingServerFaultsKeepTheClaimAndTheReport) {
  for (const std::string sqlstate : {"53100", "53200", "53300", "58030", "40003"}) {
    SCOPED_TRACE(sqlstate);
    WorkWorld w;
    w.goal("g-passing");
    exec_sql(w.ledger,
             "CREATE FUNCTION passing() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
             "RAISE EXCEPTION 'a passing fault' USING ERRCODE = '" + sqlstate + "'; END $$; "
             "CREATE TRIGGER passing BEFORE UPDATE ON project_goals FOR EACH ROW "
             "WHEN (NEW.status = 'met') EXECUTE FUNCTION passing()");
    w.engine(prints(kReport));
    Result r = w.work({"g-passing", "--timeout", "3"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(lines(r.err).back(), kKeptNote) << r.err;
    EXPECT_EQ(text_of(w.goal_row("g-passing"), "claimed_by_node"), "test-node");

    exec_sql(w.ledger, "DROP TRIGGER passing ON project_goals");
    r = w.work({"g-passing"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(w.sb.run_count("kiln-agent"), 1);
    EXPECT_EQ(text_of(w.goal_row("g-passing"), "status"), "met");
  }
}

// The close is refused for good (no right to write it) and so is the
// release: the claim stays with this node, and so does the report, until
// the ledger takes the close; the rerun then writes it without the engine.
TEST_F(PgUnknown, ARefusedCloseKeepsTheReportWhileTheClaimStays) {
  WorkWorld w;
  w.goal("g-refused");
  exec_sql(w.ledger,
           "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "RAISE EXCEPTION 'permission denied' USING ERRCODE = '42501'; END $$; "
           "CREATE TRIGGER refuse BEFORE UPDATE ON project_goals FOR EACH ROW "
           "WHEN (NEW.status = 'met' OR NEW.claimed_by_node = '') EXECUTE FUNCTION refuse()");
  w.engine(prints(kReport));
  Result r = w.work({"g-refused", "--timeout", "3"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("kestrel-agent: could not release the claim on g-refused"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("the engine's report stay with this node"), std::string::npos) << r.err;
  EXPECT_EQ(lines(r.err).back(), kKeptNote) << r.err;
  EXPECT_EQ(text_of(w.goal_row("g-refused"), "claimed_by_node"), "test-node");

  exec_sql(w.ledger, "DROP TRIGGER refuse ON project_goals");
  r = w.work({"g-refused"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(w.sb.run_count("kiln-agent"), 1);
  EXPECT_EQ(text_of(w.goal_row("g-refused"), "status"), "met");
}

// The URI names the standby first: a read-only server refuses the claim
// (25006). The run connects anew, to a server that takes writes (the
// primary, the URI's next host), instead of spending its window on the
// read-only one.
TEST_F(PgUnknown, AReadOnlyServerIsLeftForTheNextHostOfTheUri) {
  PairWorld w("g-fenced");
  ASSERT_EQ(w.started.code, 0) << w.started.err;
  // The standby has the row before the run reads it there.
  const std::string on_standby = w.uri(w.standby());
  for (int i = 0; i < 100 && read_row(on_standby, "project_goals", "g-fenced").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  w.sb.set_env("KESTREL_LEDGER", w.uri(w.standby() + "," + w.primary()));
  w.engine(prints(kReport));
  const Result r = w.work({"g-fenced", "--timeout", "8"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(text_of(w.goal_row("g-fenced"), "status"), "met");
}

}  // namespace
}  // namespace e2e
