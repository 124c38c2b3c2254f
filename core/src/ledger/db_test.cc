/*
 * Tests where the ledger is looked for and what opening it does. The path rule is checked in
 * order: the explicit path, then the fleet home, then the legacy podium cache. Opening is checked
 * for a missing file, a directory and a non-database file, each giving its expected error text.
 * The tests also check the switch to WAL and that the routing columns are added once, to a fresh
 * ledger and to one that already has some of them.
 */
#include "ledger/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "exec/test_support.h"
#include "ledger/test_ledger.h"

namespace ledger {
namespace {

using exec::testing::ScopedEnv;
using exec::testing::TempDir;
using testing::create_ledger_file;

TEST(LedgerPath, ExplicitThenFleetHomeThenLegacy) {
  EXPECT_EQ(ledger_path_from("rel/l.db", "/fleet", "/home/u").value(), "rel/l.db");
  EXPECT_EQ(ledger_path_from("", "/fleet", "/home/u").value(), "/fleet/ledger.db");
  // A trailing slash on the fleet home still gives a single separator.
  EXPECT_EQ(ledger_path_from(std::nullopt, "/fleet/", "/home/u").value(), "/fleet/ledger.db");
  EXPECT_EQ(ledger_path_from(std::nullopt, std::nullopt, "/home/u").value(),
            "/home/u/.claude/podium-cache/history.db");
  // An empty explicit path counts as absent, and with no home at all the rule fails.
  auto none = ledger_path_from("", std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "cannot resolve $HOME for the default ledger path; use open_ledger_at(path) instead");
}

// A private HOME, no KESTREL_* overrides.
struct LedgerEnv {
  TempDir home;
  // Members are built in declaration order, so home exists before its path is read here; they are
  // destroyed in reverse order, restoring HOME before the directory goes.
  ScopedEnv h{"HOME", home.path()};
  ScopedEnv k{"KESTREL_HOME", std::nullopt};
  ScopedEnv l{"KESTREL_LEDGER", std::nullopt};
};

TEST(OpenLedger, MissingFilesNameThePathTheyExpected) {
  LedgerEnv env;
  std::string fleet_db = env.home.dir(".kestrel") + "/ledger.db";
  // A legacy file is never a fallback once a fleet home exists.
  std::string legacy = env.home.dir(".claude/podium-cache") + "/history.db";
  // The legacy file exists, yet the open fails and names the fleet path, because the .kestrel
  // directory was made.
  create_ledger_file(legacy);
  auto opened = open_ledger();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "no ledger at " + fleet_db + " — run `kestrel init` first");

  // An explicit path wins even over a valid fleet ledger.
  create_ledger_file(fleet_db);
  ScopedEnv explicit_path("KESTREL_LEDGER", env.home / "missing.db");
  opened = open_ledger();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(),
            "no ledger at " + (env.home / "missing.db") + " — run `kestrel init` first");

  // A directory fails the regular-file check and gets the same "no ledger" message as a missing
  // path.
  auto dir = open_ledger_at(env.home.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "no ledger at " + env.home.path() + " — run `kestrel init` first");
}

TEST(OpenLedger, EmptyExplicitPathIsIgnoredAndLegacyFileOpens) {
  LedgerEnv env;
  // An empty KESTREL_LEDGER is treated as unset, so with no .kestrel directory here the legacy
  // file is the one opened.
  ScopedEnv empty("KESTREL_LEDGER", "");
  std::string legacy = env.home.dir(".claude/podium-cache") + "/history.db";
  create_ledger_file(legacy);
  auto opened = open_ledger();
  ASSERT_TRUE(opened) << opened.error();
}

TEST(OpenLedger, FileThatIsNotADatabaseGivesTheDatabaseText) {
  TempDir dir;
  std::string path = dir / "junk.db";
  // 4096 bytes of 'x' are not an SQLite header; open_file passes the database's own text through
  // with no prefix.
  std::ofstream(path) << std::string(4096, 'x');
  auto opened = open_ledger_at(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "file is not a database");
}

// Uses EXPECT because ASSERT cannot be used in a function returning a value; a step error ends the
// loop like the last row does, since value_or gives false.
std::vector<std::string> goal_columns(Connection& db) {
  std::vector<std::string> names;
  auto stmt = db.prepare("SELECT name FROM pragma_table_info('project_goals')");
  EXPECT_TRUE(stmt);
  while (stmt && stmt->step().value_or(false)) names.push_back(stmt->column_text(0));
  return names;
}

TEST(OpenLedger, SwitchesToWalAndAddsRoutingColumnsOnce) {
  testing::TestLedger ledger;
  auto first = goal_columns(ledger.db());
  ASSERT_GE(first.size(), 3u);
  // The routing columns are appended after the existing columns, so they are the last three.
  EXPECT_EQ(std::vector<std::string>(first.end() - 3, first.end()),
            (std::vector<std::string>{"runner", "provider", "model"}));

  // A second open finds the columns in place and says nothing.
  auto again = open_ledger_at(ledger.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(goal_columns(*again), first);

  // Any other connection sees the file in WAL mode.
  auto other = open_sqlite(ledger.path(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(other);
  auto mode = other->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step().value_or(false));
  EXPECT_EQ(mode->column_text(0), "wal");
}

TEST(OpenLedger, LedgerWithProviderButNoModelGainsModelAndKeepsData) {
  TempDir dir;
  std::string path = dir / "l.db";
  create_ledger_file(path);
  {
    auto db = open_sqlite(path, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    // Simulates an older ledger that has provider but lacks model and runner, with one row already
    // in it.
    ASSERT_TRUE(db->exec("ALTER TABLE project_goals ADD COLUMN provider TEXT NOT NULL DEFAULT '';"
                         "INSERT INTO project_goals (id, provider) VALUES ('g1', 'acme');"));
  }
  auto opened = open_ledger_at(path);
  ASSERT_TRUE(opened) << opened.error();
  auto stmt = opened->prepare("SELECT provider, model, runner FROM project_goals WHERE id = 'g1'");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_text(0), "acme");
  // The added columns are NOT NULL DEFAULT '', so the existing row reads back as empty text rather
  // than NULL.
  EXPECT_EQ(stmt->column_type(1), ColumnType::Text);
  EXPECT_EQ(stmt->column_text(1), "");
  EXPECT_EQ(stmt->column_text(2), "");
}

}  // namespace
}  // namespace ledger
