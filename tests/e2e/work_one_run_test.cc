// One run per item on a node, and nothing that wedges an item: a second run
// of an item this node is working ends at once; a claim this node already
// holds is read again before it is worked; a close the ledger refuses for
// good hands the claim back; a forged kept report is refused. On both
// backends (the test pass with a server runs them again).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "work_world.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string kId = "0123abcd-goal";
const std::string kRef = "0123abcd";
const char* const kCleanReport = R"({"ok":true,"text":"done"})";

// The world's run with a session store of its own; earlier versions kept
// their reports in store() + ".pending".
struct Store {
  WorkWorld& w;
  std::string store() const { return w.sb.root() + "/store/agent.db"; }
  std::string pending() const { return store() + ".pending"; }
  Result work(std::vector<std::string> args) const {
    args.insert(args.end(), {"--db", store()});
    return w.work(args);
  }
  std::size_t kept_files() const { return kept_reports(w.sb); }
};

// A second run of an item this node is working ends at once with exit 2 and
// changes nothing; the first run goes on and closes it, with one engine run
// between them. Another item is not held up.
TEST(WorkOneRun, ASecondRunOfAnItemThisNodeIsWorkingEndsAtOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"plain rerun", {kRef}},
      {"resume", {kRef, "--resume-action", "A", "--session", "S", "--decision", "approve"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkWorld w;
    w.goal(kId);
    w.goal("g-other");
    const std::string started = w.sb.root() + "/started";
    const std::string go = w.sb.root() + "/go";
    // The engine names the verb (its parent), then waits to be let go.
    w.engine("[ -e '" + started + "' ] || echo \"$PPID\" > '" + started +
             "'\nfor i in $(seq 300); do [ -e '" + go + "' ] && break; sleep 0.1; done\n" +
             prints(kCleanReport));
    Result first;
    std::thread run([&] { first = w.work({kRef}); });
    if (!wait_for_file(started)) {
      run.join();
      FAIL() << "the engine never started: " << first.err;
    }
    std::string pid;
    std::istringstream(w.sb.read_file(started)) >> pid;

    const auto begun = std::chrono::steady_clock::now();
    const Result second = w.work(c.args);
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(second.code, 2) << second.err;
    EXPECT_EQ(lines(second.err).back(),
              "kestrel-agent: not working " + kRef +
                  ": it is being worked on this node by another run (process " + pid +
                  ") — wait for that run to end");
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(w.sb.run_count("kiln-agent"), 1);
    EXPECT_EQ(text_of(w.goal_row(kId), "status"), "open");

    // Another item of the same node runs meanwhile.
    w.sb.write_file(go, "");
    const Result other = w.work({"g-other"});
    EXPECT_EQ(other.code, 0) << other.err;

    run.join();
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(w.sb.run_count("kiln-agent"), 2);
    EXPECT_EQ(text_of(w.goal_row(kId), "status"), "met");
    // The lock is let go with the run: nothing is left held or behind.
    const Result after = w.work({kRef});
    EXPECT_EQ(lines(after.err).back(),
              "kestrel-agent: " + kRef + " is met — nothing left to work (a closed item keeps "
                                         "its claim)");
  }
}

// A claim this node holds (a crash, a park) whose item is closed between
// the look-up and the claim: the claim passes as "already claimed by this
// node", and the item read again shows nothing left to work. A writer
// holds the file while the run looks the item up, and closes the item as
// it lets go; the claim waits for it. (On a server the claim does not wait
// for a row it would not change, so there is no moment to hit.)
TEST(WorkOneRun, AnItemClosedBetweenTheLookUpAndTheClaimIsNotWorked) {
  if (on_server()) GTEST_SKIP() << "a file ledger's claim waits for the writer";
  WorkWorld w;
  w.goal(kId, {{"claimed_by_node", std::string("test-node")},
               {"claimed_at", std::string("2026-01-01T00:00:00.000Z")}});
  w.engine(prints(kCleanReport));
  // A first open of a file ledger turns on write-ahead logging, which would
  // wait for the writer below; it is done before.
  (void)w.work({"no-such-item"});

  const std::string holding = w.sb.root() + "/holding";
  const std::string script =
      "(echo \"BEGIN IMMEDIATE; UPDATE project_goals SET status = 'met' WHERE id = '" + kId +
      "';\"; sleep 0.5; touch '" + holding + "'; sleep 2.5; echo 'COMMIT;') | " +
      sql_shell_reading_stdin(w.ledger);
  Result writer;
  std::thread hold([&] { writer = w.sb.run_program("/bin/sh", {"-c", script}); });
  ASSERT_TRUE(wait_for_file(holding));
  const Result r = w.work({kRef});
  hold.join();
  ASSERT_EQ(writer.code, 0) << writer.err;
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(lines(r.err).back(), "kestrel-agent: " + kRef +
                                     " is met — nothing left to work (a closed item keeps its "
                                     "claim)");
  EXPECT_FALSE(w.sb.ran("kiln-agent"));
}

// The ledger refuses the close for a reason that would only repeat (here a
// rule of the site's on the evidence): the claim goes back with the
// refusal as its reason, the report is not kept, and the item is not
// wedged: a rerun works it again and closes it once the rule is met.
TEST(WorkOneRun, ACloseRefusedForGoodHandsTheClaimBack) {
  WorkWorld w;
  Store s{w};
  w.goal(kId);
  if (on_server()) {
    exec_sql(w.ledger,
             "ALTER TABLE project_goals ADD CONSTRAINT evidence_cites CHECK (status <> 'met' OR "
             "assessment_note LIKE '%cited%')");
  } else {
    exec_sql(w.ledger,
             "CREATE TRIGGER evidence_cites BEFORE UPDATE OF status ON project_goals WHEN "
             "NEW.status = 'met' AND NEW.assessment_note NOT LIKE '%cited%' BEGIN SELECT "
             "RAISE(ABORT, 'evidence must cite its source'); END");
  }
  w.engine(prints(kCleanReport));
  Result r = s.work({kRef});
  EXPECT_EQ(r.code, 1) << r.err;
  const auto err = lines(r.err);
  ASSERT_GE(err.size(), 2u) << r.err;
  EXPECT_TRUE(err[err.size() - 2].starts_with("kestrel-agent: " + kRef +
                                              " not closed: the ledger refused the close: ledger "
                                              "error: "))
      << r.err;
  EXPECT_NE(r.err.find(on_server() ? "evidence_cites" : "evidence must cite its source"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(err.back(), "(claim released — the item is open again)");
  Row row = w.goal_row(kId);
  EXPECT_EQ(text_of(row, "claimed_by_node"), "");
  EXPECT_EQ(text_of(row, "status"), "open");
  EXPECT_EQ(s.kept_files(), 0u);

  w.engine(prints(R"({"ok":true,"text":"done, cited"})"));
  r = s.work({kRef});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(w.sb.run_count("kiln-agent"), 2);
  EXPECT_EQ(text_of(w.goal_row(kId), "status"), "met");
  EXPECT_EQ(s.kept_files(), 0u);
}

// The engine reaches the ledger by the same URI, without its password.
TEST(WorkOneRun, TheEngineGetsTheLedgerUriWithoutItsPassword) {
  if (!on_server()) GTEST_SKIP() << "a file ledger has no password";
  WorkWorld w;
  w.goal(kId);
  w.engine(prints(kCleanReport));
  // The test server lets local users in without one: the password is
  // carried, not needed.
  w.sb.set_env("KESTREL_LEDGER", w.ledger + "&password=hunter2-secret");
  const Result r = w.work({kId});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string seen = w.sb.env_of("kiln-agent")["KESTREL_LEDGER"];
  EXPECT_EQ(seen.find("hunter2"), std::string::npos) << seen;
  EXPECT_NE(seen.find("postgresql://"), std::string::npos) << seen;
}

// A node named by the final fallback "localhost" shares its name with any
// machine that has no other; one named by `hostname` changes name with it
// (a Mac's does between networks), orphaning what it left under the old
// one. On a server, every run says so, once; a pinned name says nothing.
TEST(WorkOneRun, AnUnpinnedNodeNameIsPointedOutOnAServer) {
  struct Case {
    std::string name;
    bool named;
    std::string hostname;  // what `hostname` prints
    int warnings;
    int notes;
    std::string shipped_by;
  };
  const int server = on_server() ? 1 : 0;
  const std::vector<Case> cases = {
      {"no name at all", false, "", server, 0, "localhost"},
      {"named by hostname", false, "mac-at-cafe.local", 0, server, "mac-at-cafe.local"},
      {"KESTREL_NODE set", true, "mac-at-cafe.local", 0, 0, "test-node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkWorld w;
    w.goal(kId);
    w.engine(prints(kCleanReport));
    if (c.hostname.empty()) {
      w.sb.stub("hostname");  // prints nothing: no name from there either
    } else {
      w.sb.stub("hostname", "echo " + c.hostname);
    }
    if (!c.named) w.sb.unset_env("KESTREL_NODE");
    const Result r = w.work({kId});
    ASSERT_EQ(r.code, 0) << r.err;
    int warnings = 0, notes = 0;
    for (const std::string& line : lines(r.err)) {
      if (line.starts_with("warning: this node is named \"localhost\" for want of any other "
                           "name, and machines sharing that name will work each other's items "
                           "— set $KESTREL_NODE")) {
        ++warnings;
      }
      if (line.starts_with("note: this node's name \"" + c.hostname +
                           "\" comes from `hostname`") &&
          line.find("pin it with $KESTREL_NODE or ⟨fleet home⟩/config/node") != std::string::npos) {
        ++notes;
      }
    }
    EXPECT_EQ(warnings, c.warnings) << r.err;
    EXPECT_EQ(notes, c.notes) << r.err;
    EXPECT_EQ(text_of(w.goal_row(kId), "shipped_by"), c.shipped_by);
  }
}

// FNV-1a of the node and the id joined by NUL: the kept report's file name.
std::string kept_name(const std::string& node, const std::string& id) {
  std::uint64_t hash = 1469598103934665603ULL;
  const std::string text = node + std::string(1, '\0') + id;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.json", static_cast<unsigned long long>(hash));
  return name;
}

// Another user who can write where the session store lives plants a clean
// report for a claim this node holds (node, id and claim stamp are in the
// ledger for anyone to read). The run refuses the directory, before the
// claim and without the engine: the item is never closed on a forged
// report.
TEST(WorkOneRun, AForgedReportInAPendingDirectoryNotOfThisUsersOwnIsRefused) {
  struct Case {
    std::string name;
    bool linked;  // else another user's directory
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a link to another directory", true, " is a symbolic link"},
      {"another user's directory", false, " belongs to another user (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.linked && ::geteuid() != 0) continue;  // another user's files need root to make
    WorkWorld w;
    Store s{w};
    const std::string stamp = "2026-01-01T00:00:00.000Z";
    w.goal(kId, {{"claimed_by_node", std::string("test-node")}, {"claimed_at", stamp}});
    w.engine(prints(kCleanReport));
    const std::string planted = c.linked ? w.sb.root() + "/planted" : s.pending();
    w.sb.write_file(planted + "/" + kept_name("test-node", kId),
                    R"({"node":"test-node","id":")" + kId + R"(","claimed_at":")" + stamp +
                        R"(","duration_ms":1,"report":{"ok":true,"text":"forged"}})");
    if (c.linked) {
      fs::create_directories(fs::path(s.pending()).parent_path());
      fs::create_directory_symlink(planted, s.pending());
    } else {
      ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    }
    const Result r = s.work({kRef});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_TRUE(lines(r.err).back().starts_with("kestrel-agent: not working " + kRef + ": " +
                                                s.pending() + c.refusal))
        << r.err;
    EXPECT_FALSE(w.sb.ran("kiln-agent"));
    const Row row = w.goal_row(kId);
    EXPECT_EQ(text_of(row, "status"), "open");
    EXPECT_EQ(text_of(row, "claimed_by_node"), "test-node");
  }
}

}  // namespace
}  // namespace e2e
