#include "ledger/sqlite.h"

#include <sqlite3.h>

#include <map>
#include <utility>

namespace ledger {

// Prepared statements kept for the life of the connection, keyed by their
// SQL text. They hold no transaction while idle: every handle resets its
// statement when it is destroyed.
struct Connection::Cache {
  std::map<std::string, sqlite3_stmt*, std::less<>> statements;
};

namespace {

DbError error_of(sqlite3* db) {
  return DbError{db != nullptr ? sqlite3_errmsg(db) : "out of memory"};
}

Status check(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(error_of(db));
}

}  // namespace

// ---- Statement -------------------------------------------------------------

Statement::Statement(sqlite3_stmt* stmt, sqlite3* db, bool cached)
    : stmt_(stmt), db_(db), cached_(cached) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (cached_) {
    reset();
  } else {
    sqlite3_finalize(stmt_);
  }
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      cached_(other.cached_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    Statement old(std::move(*this));
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    cached_ = other.cached_;
  }
  return *this;
}

DbError Statement::error() const { return error_of(db_); }

Status Statement::bind_text(int index, std::string_view value) {
  return check(db_, sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                                      SQLITE_TRANSIENT));
}

Status Statement::bind_real(int index, double value) {
  return check(db_, sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_int(int index, std::int64_t value) {
  return check(db_, sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_null(int index) { return check(db_, sqlite3_bind_null(stmt_, index)); }

DbResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The step's own error text; reading it before a reset keeps it exact.
  DbError err = error();
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(err));
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
  }
  sqlite3_reset(stmt_);
  return {};
}

ColumnType Statement::column_type(int index) const {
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

std::string Statement::column_text(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  if (text == nullptr) return {};
  int size = sqlite3_column_bytes(stmt_, index);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

double Statement::column_real(int index) const { return sqlite3_column_double(stmt_, index); }

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

void Statement::reset() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// ---- Connection ------------------------------------------------------------

Connection::Connection() = default;

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<Cache>()) {}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

void Connection::close() {
  if (cache_) {
    for (auto& [sql, stmt] : cache_->statements) sqlite3_finalize(stmt);
    cache_->statements.clear();
  }
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

DbResult<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError err = db != nullptr ? error_of(db) : DbError{sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  return Connection(db);
}

Status Connection::set_busy_timeout(int milliseconds) {
  return check(db_, sqlite3_busy_timeout(db_, milliseconds));
}

Status Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  DbError err{message != nullptr ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  return std::unexpected(std::move(err));
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(DbError{"the database connection is closed"});
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_));
  }
  return Statement(stmt, db_, false);
}

DbResult<Statement> Connection::prepare_cached(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(DbError{"the database connection is closed"});
  auto found = cache_->statements.find(sql);
  if (found != cache_->statements.end()) return Statement(found->second, db_, true);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_));
  }
  cache_->statements.emplace(std::string(sql), stmt);
  return Statement(stmt, db_, true);
}

int Connection::changes() const { return sqlite3_changes(db_); }

std::string Connection::last_error() const { return error_of(db_).message; }

}  // namespace ledger
