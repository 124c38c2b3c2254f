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
#include <optional>
#include <span>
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
  // The server's SQLSTATE when it refused the statement ("23514"); empty
  // when it gave none (a lost connection, a file). A file's lock that
  // outlasted the busy timeout carries "55P03", as a server's would.
  std::string sqlstate = {};
  // Lost before the statement went out (the connection could not be made):
  // it cannot have taken effect, so there is nothing to settle.
  bool unsent = false;
  // Lost while the statement may still be running on the server (its
  // cancel was not confirmed): it may yet take effect, so reading the row
  // now proves nothing until Connection::end_unanswered() has ended it.
  bool in_flight = false;
  // The server committed the statement on its own but could not confirm
  // it durable (its synchronous standby never answered): it took effect
  // there, and changes() counts its rows, yet a failover may lose it.
  bool unconfirmed_commit = false;
};

using Status = std::expected<void, DbError>;
template <class T>
using DbResult = std::expected<T, DbError>;

enum class ColumnType { Integer, Real, Text, Blob, Null };

// A table this program creates when it is missing, defined once: each
// backend spells the column kinds in its own type names.
enum class ColumnKind { Text, Real };

struct ColumnDef {
  std::string_view name;
  ColumnKind kind;
  std::string_view constraints;  // e.g. "NOT NULL DEFAULT ''"; may be empty
};

struct TableDef {
  std::string_view name;
  std::span<const ColumnDef> columns;
  std::string_view primary_key;  // a composite key's columns; empty when a column has it
};

// The CREATE TABLE IF NOT EXISTS batch for `tables`, one statement per
// table, columns aligned, with `text_type` and `real_type` as the types.
std::string create_tables_sql(std::span<const TableDef> tables, std::string_view text_type,
                              std::string_view real_type);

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

// What a backend implements for one connection. The last group is where
// the databases differ in their SQL: each backend owns its spelling, so
// no SQL for one database lives outside its backend.
class ConnectionBackend {
 public:
  virtual ~ConnectionBackend() = default;
  virtual Status exec(std::string_view sql) = 0;
  virtual DbResult<Statement> prepare(std::string_view sql) = 0;
  virtual DbResult<Statement> prepare_cached(std::string_view sql) = 0;
  virtual int changes() const = 0;
  virtual void disconnect() {}
  virtual std::string stored_text(std::string_view text) const { return std::string(text); }
  virtual Status end_unanswered() { return {}; }
  virtual std::string_view settling_lock() const { return ""; }
  virtual std::optional<std::size_t> text_limit(std::string_view, std::string_view) const {
    return std::nullopt;
  }
  virtual DbResult<std::string> identity() = 0;

  virtual std::string_view database_name() const = 0;
  virtual std::string_view byte_order_collation() const = 0;
  virtual std::string ascii_prefix_match(std::string_view column,
                                         std::string_view parameter) const = 0;
  virtual Status add_text_columns(std::string_view table,
                                  std::span<const std::string_view> columns) = 0;
  virtual DbResult<bool> create_missing_tables(std::span<const TableDef> tables) = 0;
};

class Connection {
 public:
  Connection() = default;  // closed; only for assigning an opened one into
  explicit Connection(std::unique_ptr<ConnectionBackend> backend) : backend_(std::move(backend)) {}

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

  // Makes sure no statement whose answer was lost while it may still have
  // been running (DbError::in_flight) can take effect any more, every one
  // since the connection was opened, so that reading their row afterwards
  // tells what they did: a later retry's clean answer says nothing about
  // an earlier attempt still waiting on the server. The error says it could
  // not be made sure of (no right to end it, a pooler between here and the
  // server hiding which server process ran it): its effect is unknown.
  // Nothing to do on a file, whose statements end before they return.
  Status end_unanswered() { return backend_ ? backend_->end_unanswered() : Status{}; }

  // ---- Where the databases differ ----

  // The clause that makes a SELECT of rows a write the way the database
  // counts writes (" FOR KEY SHARE" on a server): the read's commit then
  // waits, as a write's does, for whatever makes a commit durable (a
  // synchronous standby), so what it saw cannot be lost in a failover.
  // Empty on a file, whose reads see only durable rows.
  std::string_view settling_lock() const { return backend_->settling_lock(); }

  // The most characters `table`.`column` holds (a varchar(n) on a server),
  // or nothing when it takes any length.
  std::optional<std::size_t> text_limit(std::string_view table, std::string_view column) const {
    return backend_->text_limit(table, column);
  }

  // Which ledger this is, as the ledger itself says, whatever the text
  // that named it: a file's device and inode; a server's system identifier
  // (shared by a primary and its standbys, so a failover keeps it), the
  // database, and the schema the item tables are found in. Two locations
  // naming one ledger (another spelling of the URI, a link to the file)
  // give the same text, and two ledgers different texts. The text is
  // opaque: it is only ever compared and hashed.
  DbResult<std::string> identity() { return backend_->identity(); }

  // The database's own lower-case name ("sqlite", "postgresql"), for
  // labelling its errors.
  std::string_view database_name() const { return backend_->database_name(); }

  // The collation that orders text byte by byte (UTF-8 in code point
  // order), whatever collation the database or the column was created
  // with: `ORDER BY x COLLATE <this>` gives the same order everywhere.
  std::string_view byte_order_collation() const { return backend_->byte_order_collation(); }

  // A condition true when `column` equals the text parameter `parameter`
  // (e.g. "?1") or starts with it, ASCII letter case ignored and nothing
  // else folded, with "%" and "_" in the parameter acting as wildcards and
  // no escape character.
  std::string ascii_prefix_match(std::string_view column, std::string_view parameter) const {
    return backend_->ascii_prefix_match(column, parameter);
  }

  // Adds each of `columns` that `table` lacks, as text NOT NULL DEFAULT ''.
  // A missing table is left alone, as is a column another connection adds
  // at the same moment.
  Status add_text_columns(std::string_view table, std::span<const std::string_view> columns) {
    return backend_->add_text_columns(table, columns);
  }

  // Creates whichever of `tables` are missing; true when any was.
  DbResult<bool> create_missing_tables(std::span<const TableDef> tables) {
    return backend_->create_missing_tables(tables);
  }

 private:
  std::unique_ptr<ConnectionBackend> backend_;
};

}  // namespace ledger
