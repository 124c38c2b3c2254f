// Writing a run's outcome through a blip on the way to a ledger server: the
// retries' window counts from the end of the engine's run, the pauses
// between them grow, and the engine's report is kept on this node from
// before the first attempt until the close is confirmed. Runs only in the
// test pass that has a server ($KESTREL_TEST_PG), through a relay that
// refuses every connection while the blip lasts.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "relay.h"
#include "work_world.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kReport = R"({"ok":true,"text":"done"})";

class PgWorkOutcome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_server()) GTEST_SKIP() << "needs the test server ($KESTREL_TEST_PG)";
  }
};

// A world whose runs reach the shared test server through a relay, with a
// session store of its own.
struct RelayedWorld : WorkWorld {
  Relay relay{server_dir() + "/.s.PGSQL.5432"};
  std::string store = sb.root() + "/store/agent.db";
  std::string ended = sb.root() + "/engine-ending";
  RelayedWorld() {
    sb.set_env("KESTREL_LEDGER", relay.route(ledger));
    sb.set_env("KESTREL_LEDGER_TIMEOUT", "2");
  }
  // An engine that works `seconds`, says it is about to end (with the
  // verb's process id), and reports `report` half a second later.
  void engine_ending(double seconds, const std::string& report = kReport) {
    engine("sleep " + std::to_string(seconds) + "\necho \"$PPID\" > '" + ended + ".tmp' && mv '" +
           ended + ".tmp' '" + ended + "'\nsleep 0.5\n" + prints(report));
  }
  Result run(const std::string& id) const { return work({id, "--db", store}); }
  std::size_t kept_files() const { return kept_reports(sb); }
};

// An engine that outlasts the outcome window, and a blip as it ends: the
// window starts when the engine ends, so the close still goes through.
TEST_F(PgWorkOutcome, TheWindowCountsFromTheEndOfTheEnginesRun) {
  RelayedWorld w;
  w.sb.set_env("KESTREL_OUTCOME_WINDOW", "3");
  w.goal("g-long");
  w.engine_ending(4);
  std::thread blip([&] {
    if (!wait_for_file(w.ended)) return;
    w.relay.refuse();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    w.relay.heal();
  });
  const Result r = w.run("g-long");
  blip.join();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(text_of(w.goal_row("g-long"), "status"), "met");
  EXPECT_EQ(w.sb.run_count("kiln-agent"), 1);
}

// The pauses between attempts grow from a quarter of a second to 4 s: over
// a blip of 6 s the attempts (each a burst of connections) come at about
// 0, 0.25, 0.75, 1.75 and 3.75 s. A constant pause gives many more, or
// fewer and far apart.
TEST_F(PgWorkOutcome, RetriesBackOffFromAQuarterSecondToFourSeconds) {
  RelayedWorld w;
  w.goal("g-backoff");
  w.engine_ending(0);
  std::vector<Clock::duration> attempts;
  std::thread blip([&] {
    if (!wait_for_file(w.ended)) return;
    w.relay.refuse();
    const int before = w.relay.connections();
    const auto start = Clock::now();
    int seen = before;
    Clock::time_point last{};
    while (Clock::now() - start < std::chrono::seconds(6)) {
      const int now = w.relay.connections();
      if (now != seen) {
        seen = now;
        // Connections closer together than this are one attempt's.
        if (attempts.empty() || Clock::now() - last > std::chrono::milliseconds(150)) {
          attempts.push_back(Clock::now() - start);
        }
        last = Clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    w.relay.heal();
  });
  const Result r = w.run("g-backoff");
  blip.join();
  ASSERT_EQ(r.code, 0) << r.err;
  std::ostringstream seen;
  for (const auto& at : attempts) {
    seen << std::chrono::duration_cast<std::chrono::milliseconds>(at).count() << "ms ";
  }
  ASSERT_GE(attempts.size(), 4u) << seen.str();
  EXPECT_LE(attempts.size(), 6u) << seen.str();
  EXPECT_LT(attempts[1] - attempts[0], std::chrono::milliseconds(700)) << seen.str();
  EXPECT_GE(attempts.back() - attempts[attempts.size() - 2], std::chrono::milliseconds(1500))
      << seen.str();
}

// The report is kept before the first attempt: an interrupt during the
// retries loses nothing, and the rerun closes the item without the engine.
// Once that close is confirmed the kept report is gone, so the item,
// reopened later under the same claim, is worked again and not closed with
// the old evidence.
TEST_F(PgWorkOutcome, TheKeptReportOutlivesAnInterruptAndIsForgottenOnceClosed) {
  RelayedWorld w;
  w.goal("g-kept");
  w.engine_ending(0, R"({"ok":true,"text":"first answer"})");
  std::thread interrupt([&] {
    if (!wait_for_file(w.ended)) return;
    w.relay.refuse();
    // Interrupted once the retries are under way: the first attempt has
    // been refused.
    const int before = w.relay.connections();
    for (int i = 0; i < 3000 && w.relay.connections() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pid_t verb = 0;
    std::istringstream(w.sb.read_file(w.ended)) >> verb;
    if (verb > 0) ::kill(verb, SIGINT);
  });
  Result r = w.run("g-kept");
  interrupt.join();
  w.relay.heal();
  EXPECT_EQ(r.code, 128 + SIGINT) << r.err;
  EXPECT_EQ(w.kept_files(), 1u);
  EXPECT_EQ(text_of(w.goal_row("g-kept"), "claimed_by_node"), "test-node");

  r = w.run("g-kept");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("writing the outcome kept from an earlier run"), std::string::npos) << r.err;
  EXPECT_EQ(w.sb.run_count("kiln-agent"), 1);
  EXPECT_EQ(w.kept_files(), 0u);
  const Row closed = w.goal_row("g-kept");
  EXPECT_EQ(text_of(closed, "status"), "met");
  EXPECT_TRUE(text_of(closed, "assessment_note").starts_with("first answer"))
      << text_of(closed, "assessment_note");

  // Reopened as an operator would, the claim and its stamp left as they were.
  exec_sql(w.ledger, "UPDATE project_goals SET status = 'open', done = 0 WHERE id = 'g-kept'");
  w.engine(prints(R"({"ok":true,"text":"second answer"})"));
  r = w.run("g-kept");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(w.sb.run_count("kiln-agent"), 2);
  EXPECT_TRUE(text_of(w.goal_row("g-kept"), "assessment_note").starts_with("second answer"))
      << text_of(w.goal_row("g-kept"), "assessment_note");
}

}  // namespace
}  // namespace e2e
