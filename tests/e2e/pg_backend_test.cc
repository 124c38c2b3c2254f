// The server backend of the ledger under faults, driven through its own
// interface (open, claim, complete) on the test server, a relay in between:
// what a write whose answer was lost did, how long each phase may take when
// the path to the server black-holes, and what the server's refusals carry.
// Runs only in the test pass that has a server ($KESTREL_TEST_PG).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "ledger/db.h"
#include "ledger/work.h"
#include "relay.h"
#include "row_lock.h"
#include "work_world.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

const std::string kClaimSent = "SET claimed_by_node = $1, claimed_session";
const std::string kGoalCloseSent = "UPDATE project_goals SET status = 'met'";
const std::string kPair = Sandbox::source_dir() + "/tests/pg/pair.sh";

// The statement deadline these tests run with, and the cancel window that
// follows it (the smaller of the deadline and 5 s).
constexpr int kDeadlineS = 2;
constexpr double kCancelS = 2.0;
// Slack for a loaded two-core machine.
constexpr double kSlackS = 2.0;

class PgBackend : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "slow fault test: optimised build only";
#endif
    if (!on_server()) GTEST_SKIP() << "needs the test server ($KESTREL_TEST_PG)";
    ::setenv("KESTREL_LEDGER_TIMEOUT", std::to_string(kDeadlineS).c_str(), 1);
  }
};

// A fresh ledger on the test server and the backend's connection to it,
// through a relay.
struct RelayedLedger {
  WorkWorld w;
  Relay relay{server_dir() + "/.s.PGSQL.5432"};
  ledger::Connection db;

  explicit RelayedLedger(const std::string& uri_extra = "") {
    auto opened = ledger::open_ledger_at(relay.route(w.ledger) + uri_extra);
    if (opened) {
      db = std::move(*opened);
    } else {
      ADD_FAILURE() << opened.error();
    }
  }
};

// Runs `call` and fails the test, instead of hanging the suite, when it has
// not returned after `bound_s` seconds (the process then ends: the call
// cannot be taken back from the thread that is stuck in it).
template <class Call>
auto within(double bound_s, Call call) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(Seconds(bound_s + 30)) != std::future_status::ready) {
    std::cerr << "still waiting " << bound_s + 30 << " s later: the wait has no deadline\n";
    std::_Exit(1);
  }
  return done.get();
}

const ledger::WorkError::Ledger* ledger_cause(const ledger::WorkResult<ledger::WorkItem>& r) {
  return r ? nullptr : r.error().as<ledger::WorkError::Ledger>();
}

// ---- Refusals ---------------------------------------------------------------

// The server's refusals come with its SQLSTATE; only the passing kinds are
// worth another try.
TEST_F(PgBackend, RefusalsCarryTheirSqlstateAndOnlyPassingOnesAreTransient) {
  struct Case {
    std::string name;
    std::string setup;       // SQL on the fresh ledger
    std::string uri_extra;   // appended to the URI
    bool hold_lock = false;  // another session holds the row's lock
    bool close = false;      // the write refused is the close, not the claim
    std::string sqlstate;
    bool transient;
  };
  const std::vector<Case> cases = {
      {"check constraint", "ALTER TABLE project_goals ADD CONSTRAINT no_n1 "
                           "CHECK (claimed_by_node <> 'n1')", "", false, false, "23514", false},
      {"value too long", "ALTER TABLE project_goals ALTER COLUMN assessment_note TYPE varchar(3)",
       "", false, true, "22001", false},
      {"raised by a trigger",
       "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "RAISE EXCEPTION 'frozen'; END $$; CREATE TRIGGER frozen BEFORE UPDATE ON project_goals "
       "FOR EACH ROW EXECUTE FUNCTION refuse()", "", false, false, "P0001", false},
      {"lock timeout of the role", "", "%20-clock_timeout%3D300", true, false, "55P03", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayedLedger l(c.uri_extra);
    l.w.goal("g-refused");
    if (!c.setup.empty()) exec_sql(l.w.ledger, c.setup);
    const ledger::ItemRef ref{"g-refused", ledger::WorkItem::Kind::Goal};
    std::optional<RowLock> lock;
    if (c.hold_lock) lock.emplace(l.w, "g-refused", 3);
    auto r = c.close ? ledger::complete(l.db, ref, "n1", "evidence")
                     : ledger::claim(l.db, ref, ledger::Identity{"n1", "s1"});
    const auto* refused = ledger_cause(r);
    ASSERT_NE(refused, nullptr) << (r ? "the write went through" : r.error().message());
    EXPECT_EQ(refused->sqlstate, c.sqlstate) << refused->error;
    EXPECT_EQ(r.error().transient(), c.transient) << refused->error;
    EXPECT_FALSE(refused->connection_lost) << refused->error;
    EXPECT_FALSE(refused->outcome_unknown) << refused->error;
  }
}

// A node name longer than a varchar column that stores it would be refused
// at the close, after the engine ran: it is found before the claim.
// varchar(n) counts characters, not bytes.
TEST_F(PgBackend, ANodeNameLongerThanItsColumnIsFoundBeforeTheClaim) {
  WorkWorld w;
  exec_sql(w.ledger, "ALTER TABLE project_todos ALTER COLUMN shipped_by TYPE varchar(10)");
  auto opened = ledger::open_ledger_at(w.ledger);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE(ledger::node_name_refusal(*opened, "ten-chars!"));
  EXPECT_FALSE(ledger::node_name_refusal(*opened, "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"));
  const auto refusal = ledger::node_name_refusal(*opened, "eleven-char");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal,
            "this node's name has 11 characters, but the ledger's project_todos.shipped_by holds "
            "at most 10 — set KESTREL_NODE to a shorter name, or widen the column");
}

// ---- Answers lost in flight --------------------------------------------------

// The claim's answer is lost while another node's claim is on the row (it
// claimed first; this compare-and-set changed nothing): the row is read,
// and the claim is not this node's.
TEST_F(PgBackend, ALostClaimAnswerWithAnotherNodesClaimIsNotTaken) {
  RelayedLedger l;
  l.w.goal("g-theirs", {{"claimed_by_node", std::string("other-node")},
                        {"claimed_at", std::string("2026-01-01T00:00:00.000Z")}});
  l.relay.drop_after(kClaimSent);
  auto r = ledger::claim(l.db, ledger::ItemRef{"g-theirs", ledger::WorkItem::Kind::Goal},
                         ledger::Identity{"n1", "s1"});
  EXPECT_TRUE(l.relay.fired()) << l.relay.connections() << (r ? "" : r.error().message());
  ASSERT_FALSE(r) << "claimed an item other-node holds";
  EXPECT_FALSE(r.error().outcome_unknown()) << r.error().message();
  EXPECT_EQ(text_of(l.w.goal_row("g-theirs"), "claimed_by_node"), "other-node");
}

// The close's answer is lost and the row shows the item closed by this node
// with another note (an earlier close from here, the engine's own): not
// this run's close.
TEST_F(PgBackend, ALostCloseAnswerWithAnotherStoredNoteIsNotThisRunsClose) {
  RelayedLedger l;
  l.w.goal("g-noted", {{"status", std::string("met")},
                       {"claimed_by_node", std::string("n1")},
                       {"shipped_by", std::string("n1")},
                       {"assessment_note", std::string("an earlier close")}});
  l.relay.drop_after(kGoalCloseSent);
  auto r = ledger::complete(l.db, ledger::ItemRef{"g-noted", ledger::WorkItem::Kind::Goal}, "n1",
                            "this run's evidence");
  EXPECT_TRUE(l.relay.fired());
  ASSERT_FALSE(r) << "reported as this run's close";
  EXPECT_TRUE(r.error().is<ledger::WorkError::InvalidTransition>()) << r.error().message();
}

// ---- Deadlines ---------------------------------------------------------------

// A close carrying evidence larger than the socket buffers, sent towards a
// path that stalled, waits under the statement's deadline like its answer
// would: the sending does not block. The URI turns the TCP user timeout
// off, as on a system without one: the deadline holds by itself.
TEST_F(PgBackend, SendingABigStatementToAStalledPathEndsAtTheDeadline) {
  RelayedLedger l("&tcp_user_timeout=0");
  l.w.goal("g-big");
  const ledger::ItemRef ref{"g-big", ledger::WorkItem::Kind::Goal};
  ASSERT_TRUE(ledger::claim(l.db, ref, ledger::Identity{"n1", "s1"}));
  l.relay.stall();
  const std::string evidence(16 << 20, 'e');
  // The close's deadline and cancel window, the resolution's connect.
  const double bound = 2 * kDeadlineS + kCancelS + kSlackS;
  const auto start = Clock::now();
  auto r = within(bound, [&] { return ledger::complete(l.db, ref, "n1", evidence); });
  const double took = Seconds(Clock::now() - start).count();
  std::cout << "stalled 16 MB close ended after " << took << " s (bound " << bound << " s)\n";
  EXPECT_FALSE(r);
  EXPECT_LT(took, bound);
}

// The claim waits on a row lock; the path then black-holes, the cancel
// request included. The claim ends within its window and its outcome is
// unknown (the statement may still commit once the lock is released),
// never "not taken".
TEST_F(PgBackend, ABlackHoledCancelEndsTheClaimWithinItsWindowAsUnknown) {
  RelayedLedger l;
  l.w.goal("g-holed");
  RowLock lock(l.w, "g-holed", 2 * kDeadlineS + 8);
  l.relay.stall_after(kClaimSent);
  // The claim's deadline and cancel window, then the resolution's
  // connect, which the black hole lets run to its deadline.
  const double bound = 2 * kDeadlineS + kCancelS + kSlackS;
  const auto start = Clock::now();
  auto r = within(bound, [&] {
    return ledger::claim(l.db, ledger::ItemRef{"g-holed", ledger::WorkItem::Kind::Goal},
                         ledger::Identity{"n1", "s1"});
  });
  const double took = Seconds(Clock::now() - start).count();
  std::cout << "black-holed claim ended after " << took << " s (bound " << bound << " s)\n";
  EXPECT_TRUE(l.relay.fired());
  EXPECT_LT(took, bound);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().outcome_unknown()) << r.error().message();
  EXPECT_NE(r.error().message().find("it may still take effect"), std::string::npos)
      << r.error().message();
}

// The claim waits on a row lock past its deadline and its cancel never
// reaches the server; the lock is released later. Whatever the claim
// answers, it is the truth once the lock is gone: "not taken" only when
// the row never gets this node's claim.
TEST_F(PgBackend, AClaimWhoseCancelNeverArrivesIsNeverNotTakenWhenItCommitsLater) {
  RelayedLedger l;
  l.w.goal("g-late");
  ledger::WorkResult<ledger::WorkItem> r;
  {
    RowLock lock(l.w, "g-late", 2 * kDeadlineS + 4);
    l.relay.hold_cancels();
    const double bound = 3 * kDeadlineS + 2 * kCancelS + kSlackS;
    const auto start = Clock::now();
    r = within(bound, [&] {
      return ledger::claim(l.db, ledger::ItemRef{"g-late", ledger::WorkItem::Kind::Goal},
                           ledger::Identity{"n1", "s1"});
    });
    const double took = Seconds(Clock::now() - start).count();
    std::cout << "claim with its cancel held ended after " << took << " s (bound " << bound
              << " s)\n";
    EXPECT_LT(took, bound);
    EXPECT_GE(l.relay.cancels_held(), 1);
  }
  const std::string holder = text_of(l.w.goal_row("g-late"), "claimed_by_node");
  if (r) {
    EXPECT_EQ(holder, "n1");
  } else if (!r.error().outcome_unknown()) {
    EXPECT_EQ(holder, "") << "answered not taken, and the claim committed later: "
                          << r.error().message();
  }
}

// ---- A synchronous standby that is gone ---------------------------------------

// The primary's synchronous standby stops after the claim. The close's
// commit waits for it past the deadline; cancelling that wait leaves the
// close on the primary alone, which a failover would lose. The run says so
// (the server's warning) and the close is never reported done: its outcome
// is unknown.
TEST_F(PgBackend, NoCloseIsReportedWhileTheSynchronousStandbyIsDown) {
  WorkWorld w;
  const std::string dir = "/tmp/kestrel-pgs-" + std::to_string(::getpid());
  const Result started = w.sb.run_program("/usr/bin/env", {"bash", kPair, "start", dir});
  ASSERT_EQ(started.code, 0) << started.err;
  struct Stop {
    const WorkWorld& w;
    std::string dir;
    ~Stop() { (void)w.sb.run_program("/usr/bin/env", {"bash", kPair, "stop", dir}); }
  } stop{w, dir};
  w.move_ledger("postgresql://postgres@/kestrel?host=" + dir + "/a");
  w.goal("g-sync");
  auto opened = ledger::open_ledger_at(w.ledger);
  ASSERT_TRUE(opened) << opened.error();
  const ledger::ItemRef ref{"g-sync", ledger::WorkItem::Kind::Goal};
  ASSERT_TRUE(ledger::claim(*opened, ref, ledger::Identity{"n1", "s1"}));
  const Result stopped = w.sb.run_program("/usr/bin/env", {"bash", kPair, "stop-standby", dir});
  ASSERT_EQ(stopped.code, 0) << stopped.err;

  ::testing::internal::CaptureStderr();
  // The close's deadline and cancel window, then the settling read's.
  const double bound = 2 * (kDeadlineS + kCancelS) + kSlackS;
  const auto start = Clock::now();
  auto r = within(bound, [&] { return ledger::complete(*opened, ref, "n1", "evidence"); });
  const double took = Seconds(Clock::now() - start).count();
  const std::string said = ::testing::internal::GetCapturedStderr();
  std::cout << "close without the standby ended after " << took << " s (bound " << bound
            << " s)\n";
  EXPECT_LT(took, bound);
  ASSERT_FALSE(r) << "the close was reported done without the standby";
  EXPECT_TRUE(r.error().outcome_unknown()) << r.error().message();
  EXPECT_NE(said.find("warning: the ledger server says: canceling wait for synchronous "
                      "replication"),
            std::string::npos)
      << said;
}

}  // namespace
}  // namespace e2e
