// A small RAII layer over SQLite's C API: a connection that owns its
// sqlite3 handle and statements that own their sqlite3_stmt. Failures come
// back as values carrying the database's own error text.
//
// Statements are short-lived on purpose: an un-reset statement keeps a read
// transaction open, and on a shared WAL database that blocks checkpoints for
// every process using the file. A `Statement` therefore resets itself when
// it is destroyed, and callers keep one only for the length of an operation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace ledger {

// The database library's error text, e.g. "database is locked".
struct DbError {
  std::string message;
};

using Status = std::expected<void, DbError>;
template <class T>
using DbResult = std::expected<T, DbError>;

enum class ColumnType { Integer, Real, Text, Blob, Null };

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Positional parameters ?1..?N; `index` is 1-based as in the SQL text.
  Status bind_text(int index, std::string_view value);
  Status bind_real(int index, double value);
  Status bind_int(int index, std::int64_t value);
  Status bind_null(int index);

  // Advances to the next row: true when a row is ready, false when the
  // statement has finished.
  DbResult<bool> step();

  // Runs a statement that returns no rows (or whose rows are not wanted)
  // to completion, then resets it.
  Status run();

  // Column reads of the current row; `index` is 0-based. Text reads of a
  // non-text value give SQLite's own conversion.
  ColumnType column_type(int index) const;
  std::string column_text(int index) const;
  double column_real(int index) const;
  std::int64_t column_int(int index) const;
  int column_count() const;
  std::string column_name(int index) const;

  // Ends the current execution (releasing its read transaction) and clears
  // the bindings, so the statement can run again.
  void reset();

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db, bool cached);
  DbError error() const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  bool cached_ = false;  // owned by the connection's cache: reset, not finalized
};

class Connection {
 public:
  Connection();  // closed; only for assigning an opened one into
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens `path` with SQLITE_OPEN_* `flags`.
  static DbResult<Connection> open(const std::string& path, int flags);

  Status set_busy_timeout(int milliseconds);

  // Executes a batch of statements, discarding any rows.
  Status exec(std::string_view sql);

  // A fresh statement, finalized when it is destroyed.
  DbResult<Statement> prepare(std::string_view sql);

  // A statement kept prepared by the connection for statements that run
  // again and again (SQL text must be a constant). Handing it out twice at
  // once is not supported; the handle resets it when destroyed.
  DbResult<Statement> prepare_cached(std::string_view sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int changes() const;

  std::string last_error() const;

  sqlite3* handle() const { return db_; }

 private:
  struct Cache;
  explicit Connection(sqlite3* db);
  void close();

  sqlite3* db_ = nullptr;
  std::unique_ptr<Cache> cache_;
};

}  // namespace ledger
