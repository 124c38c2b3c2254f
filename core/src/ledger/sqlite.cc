#include "ledger/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "util/sys.h"

namespace ledger {
namespace {

// A lock that outlasted the busy timeout is the file's form of a server's
// lock_not_available: the same passing fault, worth another try, so it
// carries that SQLSTATE and the runner treats both alike.
DbError with_state(DbError err, int rc) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) err.sqlstate = "55P03";
  return err;
}

DbError error_of(sqlite3* db) {
  if (db == nullptr) return DbError{"out of memory"};
  return with_state(DbError{sqlite3_errmsg(db)}, sqlite3_extended_errcode(db));
}

// How long add_text_columns waits out a lock it could not queue for.
constexpr int kSchemaPatienceMs = 5000;

template <class Exec>
Status retry_while_locked(const Exec& exec, int patience_ms) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
  for (;;) {
    Status st = exec();
    if (st || !st.error().message.starts_with("database is locked") ||
        std::chrono::steady_clock::now() >= give_up) {
      return st;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Status check(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(error_of(db));
}

class SqliteStatement final : public StatementBackend {
 public:
  SqliteStatement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  ~SqliteStatement() override { sqlite3_finalize(stmt_); }
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  Status bind_text(int index, std::string_view value) override {
    return check(db_, sqlite3_bind_text(stmt_, index, value.data(),
                                        static_cast<int>(value.size()), SQLITE_TRANSIENT));
  }
  Status bind_real(int index, double value) override {
    return check(db_, sqlite3_bind_double(stmt_, index, value));
  }
  Status bind_int(int index, std::int64_t value) override {
    return check(db_, sqlite3_bind_int64(stmt_, index, value));
  }
  Status bind_null(int index) override { return check(db_, sqlite3_bind_null(stmt_, index)); }

  DbResult<bool> step() override {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The step's own error text; reading it before a reset keeps it exact.
    DbError err = error_of(db_);
    sqlite3_reset(stmt_);
    return std::unexpected(std::move(err));
  }

  Status run() override {
    for (;;) {
      auto row = step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
    }
    sqlite3_reset(stmt_);
    return {};
  }

  ColumnType column_type(int index) const override {
    switch (sqlite3_column_type(stmt_, index)) {
      case SQLITE_INTEGER:
        return ColumnType::Integer;
      case SQLITE_FLOAT:
        return ColumnType::Real;
      case SQLITE_TEXT:
        return ColumnType::Text;
      case SQLITE_BLOB:
        return ColumnType::Blob;
      default:
        return ColumnType::Null;
    }
  }

  std::string column_text(int index) const override {
    const unsigned char* text = sqlite3_column_text(stmt_, index);
    if (text == nullptr) return {};
    int size = sqlite3_column_bytes(stmt_, index);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
  }

  double column_real(int index) const override { return sqlite3_column_double(stmt_, index); }
  std::int64_t column_int(int index) const override { return sqlite3_column_int64(stmt_, index); }
  int column_count() const override { return sqlite3_column_count(stmt_); }
  std::string column_name(int index) const override {
    const char* name = sqlite3_column_name(stmt_, index);
    return name != nullptr ? name : "";
  }

  void reset() override {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3_stmt* stmt_;
  sqlite3* db_;
};

class SqliteConnection final : public ConnectionBackend {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override {
    // Prepared statements first: a handle with live statements is only
    // closed lazily.
    statements_.clear();
    sqlite3_close_v2(db_);
  }
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  Status exec(std::string_view sql) override {
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    DbError err = with_state(DbError{message != nullptr ? message : sqlite3_errstr(rc)}, rc);
    sqlite3_free(message);
    return std::unexpected(std::move(err));
  }

  DbResult<Statement> prepare(std::string_view sql) override {
    auto stmt = compile(sql, 0);
    if (!stmt) return std::unexpected(stmt.error());
    return Statement(stmt->release(), true);
  }

  DbResult<Statement> prepare_cached(std::string_view sql) override {
    auto found = statements_.find(sql);
    if (found != statements_.end()) return Statement(found->second.get(), false);
    auto stmt = compile(sql, SQLITE_PREPARE_PERSISTENT);
    if (!stmt) return std::unexpected(stmt.error());
    auto [kept, inserted] = statements_.emplace(std::string(sql), std::move(*stmt));
    return Statement(kept->second.get(), false);
  }

  int changes() const override { return sqlite3_changes(db_); }

  // ---- SQLite's own SQL ----

  std::string_view database_name() const override { return "sqlite"; }

  // SQLite's default, named so that a column declared with another
  // collation still orders byte by byte.
  std::string_view byte_order_collation() const override { return "BINARY"; }

  // lower() folds ASCII letters only; LIKE has no escape character unless
  // given one.
  std::string ascii_prefix_match(std::string_view column,
                                 std::string_view parameter) const override {
    const std::string c(column), p(parameter);
    return "(lower(" + c + ") = lower(" + p + ") OR lower(" + c + ") LIKE lower(" + p + ") || '%')";
  }

  // Each addition is tried and the errors that mean the column or the
  // table is not there to change are dropped: ALTER TABLE on a file costs
  // no more than a look would. Separate statements, so a ledger that
  // already has one column still gets the next.
  Status add_text_columns(std::string_view table,
                          std::span<const std::string_view> columns) override {
    for (std::string_view column : columns) {
      const std::string sql = "ALTER TABLE " + std::string(table) + " ADD COLUMN " +
                              std::string(column) + " TEXT NOT NULL DEFAULT '';";
      auto st = retry_while_locked([&] { return exec(sql); }, kSchemaPatienceMs);
      if (st) continue;
      const std::string& text = st.error().message;
      if (text.starts_with("duplicate column name")) continue;
      if (text.starts_with("no such table")) return {};
      return st;
    }
    return {};
  }

  // The count, then the whole creation batch, always: its IF NOT EXISTS
  // clauses make it write nothing when the tables are there.
  DbResult<bool> create_missing_tables(std::span<const TableDef> tables) override {
    std::string names;
    for (const TableDef& table : tables) {
      names += (names.empty() ? "'" : ",'") + std::string(table.name) + "'";
    }
    auto count = prepare("SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN (" +
                         names + ")");
    if (!count) return std::unexpected(count.error());
    auto row = count->step();
    if (!row) return std::unexpected(row.error());
    const std::int64_t present = *row ? count->column_int(0) : 0;
    count->reset();
    // A batch that writes: it meets the lock SQLite refuses to queue for,
    // as add_text_columns does.
    const std::string batch = create_tables_sql(tables, "TEXT", "REAL");
    if (auto st = retry_while_locked([&] { return exec(batch); }, kSchemaPatienceMs); !st) {
      return std::unexpected(st.error());
    }
    return present < static_cast<std::int64_t>(tables.size());
  }

  // The file's device and inode: one text however the file was named (a
  // relative path, a link, another mount of the same directory tree).
  DbResult<std::string> identity() override {
    const char* name = sqlite3_db_filename(db_, "main");
    if (name == nullptr || *name == '\0') return std::unexpected(DbError{"the ledger has no file"});
    struct stat st;
    if (::stat(name, &st) != 0) {
      return std::unexpected(
          DbError{"cannot read " + std::string(name) + ": " + util::os_error_text(errno)});
    }
    return "sqlite " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
  }

 private:
  DbResult<std::unique_ptr<SqliteStatement>> compile(std::string_view sql, unsigned flags) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(error_of(db_));
    }
    return std::make_unique<SqliteStatement>(stmt, db_);
  }

  sqlite3* db_;
  // Kept prepared for the life of the connection, keyed by their SQL text.
  // They hold no transaction while idle: every handle resets its statement
  // when it is destroyed.
  std::map<std::string, std::unique_ptr<SqliteStatement>, std::less<>> statements_;
};

}  // namespace

DbResult<Connection> open_sqlite(const std::string& path, int flags, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, busy_timeout_ms);
  if (rc != SQLITE_OK) {
    DbError err = db != nullptr ? error_of(db) : DbError{sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  return Connection(std::make_unique<SqliteConnection>(db));
}

Status exec_waiting_out_locks(Connection& db, std::string_view sql, int patience_ms) {
  return retry_while_locked([&] { return db.exec(sql); }, patience_ms);
}

}  // namespace ledger
