// A ledger connection and its statements, whichever database holds the
// ledger: an SQLite file on this machine or a PostgreSQL server that many
// machines share. Callers write one SQL text with positional parameters
// ?1..?N; each backend runs it its own way. Failures come back as values
// carrying the database's own error text.
//
// Statements are short-lived on purpose: an un-reset SQLite statement keeps
// a read transaction open, and on a shared WAL database that blocks
// checkpoints for every process using the file. A `Statement` therefore
// resets itself when it is destroyed, and callers keep one only for the
// length of an operation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ledger {

// The database's error text, e.g. "database is locked".
struct DbError {
  std::string message;
  // The statement's answer never came: the connection broke, or the
  // statement ran past its deadline and was cancelled. A write sent before
  // the break may or may not have taken effect; only reading the row says.
  bool connection_lost = false;
};

using Status = std::expected<void, DbError>;
template <class T>
using DbResult = std::expected<T, DbError>;

enum class ColumnType { Integer, Real, Text, Blob, Null };

// The SQL dialect a connection speaks, for the few statements that must be
// written twice (catalogue look-ups, DDL, case-folded matching).
enum class Dialect { Sqlite, Postgres };

// What a backend implements for one statement. Internal to the backends;
// everyone else uses Statement.
class StatementBackend {
 public:
  virtual ~StatementBackend() = default;
  virtual Status bind_text(int index, std::string_view value) = 0;
  virtual Status bind_real(int index, double value) = 0;
  virtual Status bind_int(int index, std::int64_t value) = 0;
  virtual Status bind_null(int index) = 0;
  virtual DbResult<bool> step() = 0;
  virtual Status run() = 0;
  virtual ColumnType column_type(int index) const = 0;
  virtual std::string column_text(int index) const = 0;
  virtual double column_real(int index) const = 0;
  virtual std::int64_t column_int(int index) const = 0;
  virtual int column_count() const = 0;
  virtual std::string column_name(int index) const = 0;
  virtual void reset() = 0;
};

class Statement {
 public:
  Statement() = default;
  // For backends: `owned` false lends a statement the connection keeps
  // prepared; the handle then resets it instead of destroying it.
  Statement(StatementBackend* backend, bool owned) : backend_(backend), owned_(owned) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Positional parameters ?1..?N; `index` is 1-based as in the SQL text.
  Status bind_text(int index, std::string_view value) { return backend_->bind_text(index, value); }
  Status bind_real(int index, double value) { return backend_->bind_real(index, value); }
  Status bind_int(int index, std::int64_t value) { return backend_->bind_int(index, value); }
  Status bind_null(int index) { return backend_->bind_null(index); }

  // Advances to the next row: true when a row is ready, false when the
  // statement has finished.
  DbResult<bool> step() { return backend_->step(); }

  // Runs a statement that returns no rows (or whose rows are not wanted)
  // to completion, then resets it.
  Status run() { return backend_->run(); }

  // Column reads of the current row; `index` is 0-based. Text reads of a
  // non-text value give the database's own conversion.
  ColumnType column_type(int index) const { return backend_->column_type(index); }
  std::string column_text(int index) const { return backend_->column_text(index); }
  double column_real(int index) const { return backend_->column_real(index); }
  std::int64_t column_int(int index) const { return backend_->column_int(index); }
  int column_count() const { return backend_->column_count(); }
  std::string column_name(int index) const { return backend_->column_name(index); }

  // Ends the current execution (releasing its read transaction) and clears
  // the bindings, so the statement can run again.
  void reset() {
    if (backend_ != nullptr) backend_->reset();
  }

 private:
  void release();

  StatementBackend* backend_ = nullptr;
  bool owned_ = false;
};

// What a backend implements for one connection.
class ConnectionBackend {
 public:
  virtual ~ConnectionBackend() = default;
  virtual Dialect dialect() const = 0;
  virtual Status exec(std::string_view sql) = 0;
  virtual DbResult<Statement> prepare(std::string_view sql) = 0;
  virtual DbResult<Statement> prepare_cached(std::string_view sql) = 0;
  virtual int changes() const = 0;
  virtual void disconnect() {}
  virtual std::string stored_text(std::string_view text) const { return std::string(text); }
};

class Connection {
 public:
  Connection() = default;  // closed; only for assigning an opened one into
  explicit Connection(std::unique_ptr<ConnectionBackend> backend) : backend_(std::move(backend)) {}

  Dialect dialect() const { return backend_->dialect(); }

  // Executes a batch of statements, discarding any rows.
  Status exec(std::string_view sql) { return backend_->exec(sql); }

  // A fresh statement, finalized when it is destroyed.
  DbResult<Statement> prepare(std::string_view sql);

  // A statement kept prepared by the connection for statements that run
  // again and again (SQL text must be a constant). Handing it out twice at
  // once is not supported; the handle resets it when destroyed.
  DbResult<Statement> prepare_cached(std::string_view sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int changes() const { return backend_->changes(); }

  // Lets go of a server connection before a long quiet spell (an engine's
  // run may last half an hour), so a working item holds none of the
  // server's connection slots; the next statement opens a new connection.
  // A statement whose connection broke also leaves it closed, and the next
  // one connects again. No-op on a file.
  void disconnect() {
    if (backend_) backend_->disconnect();
  }

  // `text` as the database stores it: a server's text values cannot hold
  // NUL, so there each NUL becomes U+FFFD; a file keeps the text as is.
  std::string stored_text(std::string_view text) const {
    return backend_ ? backend_->stored_text(text) : std::string(text);
  }

 private:
  std::unique_ptr<ConnectionBackend> backend_;
};

}  // namespace ledger
