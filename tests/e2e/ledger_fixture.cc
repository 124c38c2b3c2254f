#include "ledger_fixture.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include "ledger_schema.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace e2e {
namespace {

// The tables come from examples/ledger-schema.sql (kTestLedgerSchema).
// Created without WAL: converting the file is the agent's job, and tests
// may want to see it happen.
constexpr const char* kRoutingColumns = R"(
ALTER TABLE project_goals ADD COLUMN runner TEXT NOT NULL DEFAULT '';
ALTER TABLE project_goals ADD COLUMN provider TEXT NOT NULL DEFAULT '';
ALTER TABLE project_goals ADD COLUMN model TEXT NOT NULL DEFAULT '';)";

// A null handle occurs only when sqlite3_open_v2 could not allocate one, so there is no error text
// to ask for and "out of memory" is reported instead.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error("ledger fixture: " + what + ": " +
                           (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// One connection for one helper call.
class Db {
 public:
  explicit Db(const std::string& path) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) fail(db_, "open " + path);
    // Waits up to 5000 ms on a locked file instead of failing at once with SQLITE_BUSY, the same
    // wait the shell lines ask for with '.timeout 5000'.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Db() { sqlite3_close_v2(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_, sql);
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) fail(db, sql);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  void bind(int index, const SqlValue& value) {
    int rc = SQLITE_OK;
    if (auto* i = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(stmt_, index, *i);
    } else if (auto* d = std::get_if<double>(&value)) {
      rc = sqlite3_bind_double(stmt_, index, *d);
    } else if (auto* s = std::get_if<std::string>(&value)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding does not depend on the
      // SqlValue living on; the explicit length keeps embedded NUL bytes.
      rc = sqlite3_bind_text(stmt_, index, s->data(), static_cast<int>(s->size()),
                             SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(stmt_, index);
    }
    if (rc != SQLITE_OK) fail(db_, "bind");
  }
  // True while a row is ready; false on SQLITE_DONE, which read_row takes to mean no matching id.
  // Any other code throws, and because fail never returns no value is needed after it.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "step");
  }
  SqlValue column(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
      case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
      case SQLITE_FLOAT:
        return sqlite3_column_double(stmt_, index);
      case SQLITE_NULL:
        return std::monostate{};
      // Covers SQLITE_TEXT and SQLITE_BLOB alike; the length comes from sqlite3_column_bytes, so
      // embedded NULs survive.
      default: {
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
        return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
      }
    }
  }
  int columns() const { return sqlite3_column_count(stmt_); }
  std::string name(int index) const { return sqlite3_column_name(stmt_, index); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};


bool is_uri(const std::string& location) { return location.starts_with("postgresql://"); }

// One server connection for one helper call; statements take $N parameters
// sent as untyped text, as the agent sends them.
class PgDb {
 public:
  explicit PgDb(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) fail("connect " + uri);
  }
  ~PgDb() { PQfinish(conn_); }
  PgDb(const PgDb&) = delete;
  PgDb& operator=(const PgDb&) = delete;

  using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

  // With no parameters PQexec is used, which accepts several semicolon-separated statements, as
  // create_ledger and new_ledger_location rely on. Parameter types are passed as null, so the
  // server infers each one from the statement.
  Result query(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    std::vector<std::string> texts;
    std::vector<const char*> values;
    // The reserve keeps texts from reallocating, so the c_str pointers already stored in values
    // stay valid as more texts are added.
    texts.reserve(params.size());
    for (const SqlValue& v : params) {
      if (std::holds_alternative<std::monostate>(v)) {
        values.push_back(nullptr);
        continue;
      }
      if (auto* i = std::get_if<std::int64_t>(&v)) texts.push_back(std::to_string(*i));
      if (auto* s = std::get_if<std::string>(&v)) texts.push_back(*s);
      if (auto* d = std::get_if<double>(&v)) {
        char buf[32];
        // to_chars without a precision writes the shortest text that reads back to the same
        // double, for example 0.1 becomes "0.1".
        texts.emplace_back(buf, std::to_chars(buf, buf + sizeof buf, *d).ptr);
      }
      values.push_back(texts.back().c_str());
    }
    Result res(params.empty() ? PQexec(conn_, sql.c_str())
                              : PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()),
                                             nullptr, values.data(), nullptr, nullptr, 0),
               &PQclear);
    auto status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(sql);
    return res;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("ledger fixture: " + what + ": " + PQerrorMessage(conn_));
  }
  PGconn* conn_;
};

SqlValue pg_value(const PGresult* res, int row, int column) {
  if (PQgetisnull(res, row, column) != 0) return std::monostate{};
  const char* text = PQgetvalue(res, row, column);
  // Any type not listed, such as text, timestamps or booleans, comes back as its text form.
  switch (PQftype(res, column)) {
    case 20: case 21: case 23:  // int8, int2, int4
      return static_cast<std::int64_t>(std::strtoll(text, nullptr, 10));
    case 700: case 701: case 1700:  // float4, float8, numeric
      return std::strtod(text, nullptr);
    default:
      return std::string(text, static_cast<std::size_t>(PQgetlength(res, row, column)));
  }
}

// Embedded quotes are doubled: a"b becomes "a""b" with the outer quotes added.
std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

double now_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// try_emplace fills only the columns the caller left out. Row is a std::map, so both loops walk
// the columns in name order, and placeholder N always matches the Nth value. The timestamps are
// stored as seconds since the epoch, as a double.
void insert(const std::string& path, const std::string& table, Row row) {
  const double now = now_epoch();
  row.try_emplace("project_key", std::string("-tmp-project"));
  row.try_emplace("text", std::string("a task"));
  row.try_emplace("status", std::string("open"));
  row.try_emplace("origin_host", std::string("origin-node"));
  row.try_emplace("created_at", now);
  row.try_emplace("updated_at", now);
  std::string columns, params;
  int index = 0;
  for (const auto& [name, value] : row) {
    if (index++ > 0) {
      columns += ", ";
      params += ", ";
    }
    columns += quoted(name);
    // libpq numbers its parameters $1, $2 and so on, while SQLite accepts ?1, ?2 and so on.
    params += (is_uri(path) ? "$" : "?") + std::to_string(index);
  }
  const std::string sql =
      "INSERT INTO " + table + " (" + columns + ") VALUES (" + params + ")";
  if (is_uri(path)) {
    std::vector<SqlValue> values;
    for (const auto& [name, value] : row) values.push_back(value);
    PgDb(path).query(sql, values);
    return;
  }
  Db db(path);
  Stmt stmt(db.get(), sql);
  index = 0;
  for (const auto& [name, value] : row) stmt.bind(++index, value);
  // An INSERT returns SQLITE_DONE, so one step completes it; a constraint failure throws from
  // step.
  stmt.step();
}

}  // namespace

// An empty KESTREL_TEST_PG counts the same as an unset one.
bool on_server() { return !server_dir().empty(); }

std::string server_dir() {
  const char* dir = std::getenv("KESTREL_TEST_PG");
  return dir != nullptr ? dir : "";
}

std::string new_ledger_location(const std::string& dir) {
  if (!on_server()) return dir + "/ledger.db";
  // The pid combined with a per-process counter gives each ledger its own schema; for example, the
  // second call in process 4242 gets t4242_1.
  static std::atomic<int> counter{0};
  const std::string base = "postgresql:///kestrel?host=" + server_dir() + "&user=postgres";
  const std::string schema =
      "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  // The drop clears a schema left over by an earlier process that had the same pid.
  PgDb(base).query("DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema);
  // The URI-encoded options set search_path to the new schema, so unqualified table names resolve
  // inside it.
  return base + "&options=-csearch_path%3D" + schema;
}

std::string sql_shell_line(const std::string& location, const std::string& sql) {
  if (is_uri(location)) {
    // The SQL sits inside sh double quotes, which is why it must not contain any. ON_ERROR_STOP
    // makes psql exit non-zero when a statement fails.
    return "psql -X -q -v ON_ERROR_STOP=1 '" + location + "' -c \"" + sql + "\" >/dev/null";
  }
  return "sqlite3 -cmd '.timeout 5000' '" + location + "' \"" + sql + "\"";
}

std::string sql_shell_reading_stdin(const std::string& location) {
  if (is_uri(location)) return "psql -X -q -v ON_ERROR_STOP=1 '" + location + "' >/dev/null";
  return "sqlite3 -cmd '.timeout 5000' '" + location + "'";
}

void exec_sql(const std::string& location, const std::string& sql) {
  if (is_uri(location)) {
    PgDb(location).query(sql);
  } else {
    Db(location).exec(sql);
  }
}

void create_ledger(const std::string& path, bool with_routing_columns) {
  // The PostgreSQL schema already has the routing columns and drops them when they are not wanted,
  // while on SQLite they are added afterwards.
  if (is_uri(path)) {
    PgDb db(path);
    db.query(std::string(kTestLedgerSchemaPostgres));
    if (!with_routing_columns) {
      db.query("ALTER TABLE project_goals DROP COLUMN runner, DROP COLUMN provider, "
               "DROP COLUMN model");
    }
    return;
  }
  auto parent = std::filesystem::path(path).parent_path();
  // sqlite3_open_v2 creates the file but not the directories above it.
  if (!parent.empty()) std::filesystem::create_directories(parent);
  Db db(path);
  db.exec(std::string(kTestLedgerSchema));
  if (with_routing_columns) db.exec(kRoutingColumns);
}

void insert_goal(const std::string& path, const Row& fields) {
  insert(path, "project_goals", fields);
}

void insert_todo(const std::string& path, const Row& fields) {
  insert(path, "project_todos", fields);
}

Row read_row(const std::string& path, const std::string& table, const std::string& id) {
  if (is_uri(path)) {
    // The id is bound as a parameter, and only the first row is read.
    auto res = PgDb(path).query("SELECT * FROM " + quoted(table) + " WHERE id = $1", {id});
    Row row;
    if (PQntuples(res.get()) == 0) return row;
    for (int i = 0; i < PQnfields(res.get()); ++i) row[PQfname(res.get(), i)] = pg_value(res.get(), 0, i);
    return row;
  }
  Db db(path);
  Stmt stmt(db.get(), "SELECT * FROM " + quoted(table) + " WHERE id = ?1");
  stmt.bind(1, id);
  Row row;
  if (!stmt.step()) return row;
  for (int i = 0; i < stmt.columns(); ++i) row[stmt.name(i)] = stmt.column(i);
  return row;
}

// Doubles are formatted by std::to_string with six decimals, for example 1.5 becomes "1.500000"; a
// missing column throws rather than returning "".
std::string text_of(const Row& row, const std::string& column) {
  auto found = row.find(column);
  if (found == row.end()) throw std::runtime_error("ledger fixture: no column " + column);
  if (auto* s = std::get_if<std::string>(&found->second)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&found->second)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&found->second)) return std::to_string(*d);
  return "";
}

bool is_null(const Row& row, const std::string& column) {
  auto found = row.find(column);
  if (found == row.end()) throw std::runtime_error("ledger fixture: no column " + column);
  return std::holds_alternative<std::monostate>(found->second);
}

double real_of(const Row& row, const std::string& column) {
  auto found = row.find(column);
  if (found == row.end()) throw std::runtime_error("ledger fixture: no column " + column);
  if (auto* d = std::get_if<double>(&found->second)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&found->second)) return static_cast<double>(*i);
  // NULL and text values both yield 0.0.
  return 0.0;
}

}  // namespace e2e
