// A real ledger file for unit tests: the goals and todos tables with the
// columns the agent reads and writes (the routing columns are left for the
// open to add), in a temporary directory, opened the way the agent opens it.
// Header-only and included by tests alone.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <string_view>

#include "exec/test_support.h"
#include "ledger/db.h"
#include "ledger/sqlite.h"

namespace ledger::testing {

inline constexpr std::string_view kLedgerSchema = R"(
CREATE TABLE project_goals (
  id TEXT PRIMARY KEY,
  project_key TEXT,
  text TEXT,
  status TEXT,
  acceptance_criteria TEXT,
  origin_host TEXT,
  target_host TEXT,
  launched_session_id TEXT,
  claimed_by_node TEXT DEFAULT '',
  claimed_session TEXT,
  claimed_at TEXT DEFAULT '',
  shipped_by TEXT,
  shipped_at TEXT,
  created_at REAL,
  updated_at REAL,
  done INTEGER DEFAULT 0,
  assessment_note TEXT,
  last_assessed_at REAL
);
CREATE TABLE project_todos (
  id TEXT PRIMARY KEY,
  project_key TEXT,
  text TEXT,
  status TEXT,
  origin_host TEXT,
  claimed_by_node TEXT DEFAULT '',
  claimed_session TEXT,
  claimed_at TEXT DEFAULT '',
  shipped_by TEXT,
  shipped_at TEXT,
  created_at REAL,
  updated_at REAL,
  completed_at REAL
);
)";

// Creates a ledger file with the two tables at `path`.
inline void create_ledger_file(const std::string& path) {
  auto db = open_sqlite(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db) << db.error().message;
  auto st = db->exec(kLedgerSchema);
  ASSERT_TRUE(st) << st.error().message;
}

class TestLedger {
 public:
  TestLedger() : path_(dir_ / "ledger.db") {
    create_ledger_file(path_);
    auto opened = open_ledger_at(path_);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (opened) db_ = std::move(*opened);
  }

  Connection& db() { return db_; }
  const std::string& path() const { return path_; }
  const exec::testing::TempDir& dir() const { return dir_; }

  // Runs test-authored SQL (constants only) on the ledger.
  void exec(std::string_view sql) {
    auto st = db_.exec(sql);
    ASSERT_TRUE(st) << st.error().message << " in: " << sql;
  }

  // An open, unclaimed item created at a fixed time.
  void add_goal(std::string_view id, std::string_view status = "open") {
    insert("INSERT INTO project_goals (id, project_key, text, status, origin_host, created_at, "
           "updated_at) VALUES (?1, '-tmp-proj', 'task', ?2, 'origin', 1700000000.0, "
           "1700000000.0)",
           id, status);
  }
  void add_todo(std::string_view id, std::string_view status = "open") {
    insert("INSERT INTO project_todos (id, project_key, text, status, origin_host, created_at, "
           "updated_at) VALUES (?1, '-tmp-proj', 'task', ?2, 'origin', 1700000000.0, "
           "1700000000.0)",
           id, status);
  }

  // One column of one row, read through a fresh statement.
  struct Cell {
    ColumnType type = ColumnType::Null;
    std::string text;
    double real = 0.0;
  };
  Cell cell(std::string_view table, std::string_view id, std::string_view column) {
    Cell out;
    auto stmt = db_.prepare("SELECT " + std::string(column) + " FROM " + std::string(table) +
                            " WHERE id = ?1");
    EXPECT_TRUE(stmt);
    if (!stmt) return out;
    (void)stmt->bind_text(1, id);
    auto row = stmt->step();
    EXPECT_TRUE(row && *row) << "no row " << id << " in " << table;
    if (!row || !*row) return out;
    out.type = stmt->column_type(0);
    out.text = stmt->column_text(0);
    out.real = stmt->column_real(0);
    return out;
  }
  std::string text(std::string_view table, std::string_view id, std::string_view column) {
    return cell(table, id, column).text;
  }

 private:
  void insert(std::string_view sql, std::string_view id, std::string_view status) {
    auto stmt = db_.prepare(sql);
    ASSERT_TRUE(stmt) << stmt.error().message;
    ASSERT_TRUE(stmt->bind_text(1, id));
    ASSERT_TRUE(stmt->bind_text(2, status));
    auto st = stmt->run();
    ASSERT_TRUE(st) << st.error().message;
  }

  exec::testing::TempDir dir_;
  std::string path_;
  Connection db_;
};

}  // namespace ledger::testing
