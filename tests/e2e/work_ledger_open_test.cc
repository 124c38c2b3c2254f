// Opening the ledger: a failure while adding the routing columns is
// reported with its own text (only "already there" and "no such table" are
// normal), and a path is opened as exactly the file that was checked.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "work_world.h"

namespace e2e {
namespace {

const char* const kReport = R"({"ok":true,"text":"done"})";

// Another process holds a lock that the column addition needs for longer
// than the open waits. The open must fail with the database's own word for
// it, not later with "no such column: runner" (and nothing is half-added).
TEST(WorkLedgerOpen, ALockHeldPastTheWaitFailsTheOpenWithItsOwnText) {
  WorkWorld w;
  // A ledger the agent has never opened: no routing columns yet.
  exec_sql(w.ledger, "DROP TABLE project_goals");
  create_ledger(w.ledger, false);
  w.goal("g-locked");
  const std::string marker = w.sb.root() + "/locked";
  std::string holder;
  if (on_server()) {
    holder = "psql -X -q '" + w.ledger + "' <<'EOF'\nBEGIN;\nLOCK TABLE project_goals IN SHARE MODE;\n\\! touch '" +
             marker + "'\nSELECT pg_sleep(8);\nCOMMIT;\nEOF\n";
  } else {
    holder = "sqlite3 '" + w.ledger + "' >/dev/null <<'EOF'\nPRAGMA journal_mode=WAL;\nBEGIN IMMEDIATE;\n"
             "INSERT INTO project_todos (id, project_key, text, created_at, updated_at) VALUES "
             "('t-lock', 'k', 't', 0, 0);\n.system touch '" + marker + "'\n.system sleep 8\nCOMMIT;\nEOF\n";
  }
  Result held;
  std::thread lock([&] { held = w.sb.run_program("/bin/sh", {"-c", holder}); });
  ASSERT_TRUE(wait_for_file(marker));
  w.engine(prints(kReport));
  auto r = w.work({"g-locked"});
  lock.join();
  EXPECT_EQ(r.code, 2);
  if (on_server()) {
    EXPECT_TRUE(lines(r.err).back().starts_with("kestrel-agent: cannot open the ledger on ") &&
                lines(r.err).back().ends_with(
                    ": checking the routing columns failed: canceling statement due to lock "
                    "timeout"))
        << r.err;
  } else {
    EXPECT_EQ(lines(r.err).back(), "kestrel-agent: database is locked") << r.err;
  }
  EXPECT_FALSE(w.sb.ran("kiln-agent"));
  EXPECT_EQ(held.code, 0) << held.err;
  EXPECT_EQ(read_row(w.ledger, "project_goals", "g-locked").count("runner"), 0u);

  // Once the lock is gone the next open adds the columns and works.
  r = w.work({"g-locked"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(text_of(w.goal_row("g-locked"), "runner"), "");
}

// A KESTREL_LEDGER or KESTREL_HOME path that begins with "file:" names a
// file like any other path; read as an SQLite URI it would open (and
// create) a different, empty database next to it.
TEST(LedgerOpen, AFilePathThatLooksLikeAUriIsThatFile) {
  struct Case {
    const char* variable;
    const char* value;
    const char* file;  // the ledger file, relative to the working directory
  };
  const Case cases[] = {
      {"KESTREL_LEDGER", "file:led.db", "file:led.db"},
      {"KESTREL_LEDGER", "file:led.db?mode=memory", "file:led.db?mode=memory"},
      {"KESTREL_HOME", "file:home", "file:home/ledger.db"},
  };
  for (const Case& c : cases) {
    Sandbox sb;
    const std::string project = sb.root() + "/proj";
    sb.write_file(project + "/README", "");
    const std::string ledger = sb.root() + "/" + c.file;
    create_ledger(ledger);
    insert_goal(ledger, {{"id", std::string("g-uri")}, {"project_key", project}});
    sb.stub("kiln-agent", prints(kReport));
    sb.set_env(c.variable, c.value);
    auto r = sb.run({"work", "g-uri"});
    EXPECT_EQ(r.code, 0) << c.value << "\n" << r.err;
    EXPECT_EQ(text_of(read_row(ledger, "project_goals", "g-uri"), "status"), "met") << c.value;
    EXPECT_FALSE(std::filesystem::exists(sb.root() + "/led.db")) << c.value;
  }
}

}  // namespace
}  // namespace e2e
