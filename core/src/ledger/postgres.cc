#include "ledger/postgres.h"

#include "ledger/libpq.h"
#include "ledger/server_uri.h"

#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace ledger {
namespace {

// Only reached after open_postgres loaded the library.
const Libpq& pq() {
  static const Libpq& api = **load_libpq();
  return api;
}

// Type ids of the server's built-in types (pg_type.oid), fixed since 7.x.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26,
              kFloat4 = 700, kFloat8 = 701, kNumeric = 1700;

// libpq's messages run over several indented lines; ours are one line.
std::string one_line(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

DbError connection_error(const PGconn* conn) {
  std::string text = one_line(conn != nullptr ? pq().PQerrorMessage(conn) : "out of memory");
  return DbError{text.empty() ? "the connection to the server was lost" : text};
}

// The server's own message for a failed statement ("canceling statement
// due to lock timeout"), or libpq's when the server never answered.
DbError result_error(const PGresult* res, const PGconn* conn) {
  const char* primary = res != nullptr ? pq().PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary != nullptr && *primary != '\0') return DbError{primary};
  if (res != nullptr && *pq().PQresultErrorMessage(res) != '\0') {
    return DbError{one_line(pq().PQresultErrorMessage(res))};
  }
  return connection_error(conn);
}

struct ResultDeleter {
  void operator()(PGresult* res) const { pq().PQclear(res); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

class PgConnection;

class PgStatement final : public StatementBackend {
 public:
  PgStatement(PgConnection* conn, std::string sql) : conn_(conn), sql_(std::move(sql)) {}

  Status bind_text(int index, std::string_view value) override {
    return put(index, std::string(value));
  }
  Status bind_real(int index, double value) override {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return put(index, std::string(buf, end));
  }
  Status bind_int(int index, std::int64_t value) override { return put(index, std::to_string(value)); }
  Status bind_null(int index) override { return put(index, std::nullopt); }

  DbResult<bool> step() override;
  Status run() override {
    auto done = step();
    result_.reset();
    if (!done) return std::unexpected(done.error());
    return {};
  }

  ColumnType column_type(int index) const override {
    if (pq().PQgetisnull(result_.get(), row_, index) != 0) return ColumnType::Null;
    switch (pq().PQftype(result_.get(), index)) {
      case kBool:
      case kInt2:
      case kInt4:
      case kInt8:
      case kOid:
        return ColumnType::Integer;
      case kFloat4:
      case kFloat8:
      case kNumeric:
        return ColumnType::Real;
      case kBytea:
        return ColumnType::Blob;
      default:
        return ColumnType::Text;
    }
  }
  std::string column_text(int index) const override {
    return std::string(pq().PQgetvalue(result_.get(), row_, index),
                       static_cast<std::size_t>(pq().PQgetlength(result_.get(), row_, index)));
  }
  double column_real(int index) const override {
    return std::strtod(pq().PQgetvalue(result_.get(), row_, index), nullptr);
  }
  std::int64_t column_int(int index) const override {
    const char* text = pq().PQgetvalue(result_.get(), row_, index);
    if (pq().PQftype(result_.get(), index) == kBool) return *text == 't' ? 1 : 0;
    return std::strtoll(text, nullptr, 10);
  }
  int column_count() const override { return result_ ? pq().PQnfields(result_.get()) : 0; }
  std::string column_name(int index) const override {
    const char* name = result_ ? pq().PQfname(result_.get(), index) : nullptr;
    return name != nullptr ? name : "";
  }

  void reset() override {
    result_.reset();
    params_.clear();
  }

 private:
  Status put(int index, std::optional<std::string> value) {
    if (index < 1) return std::unexpected(DbError{"parameter index out of range"});
    if (params_.size() < static_cast<std::size_t>(index)) params_.resize(index);
    params_[index - 1] = std::move(value);
    return {};
  }

  PgConnection* conn_;
  std::string sql_;
  std::vector<std::optional<std::string>> params_;
  Result result_;
  int row_ = -1;
};

class PgConnection final : public ConnectionBackend {
 public:
  PgConnection(PGconn* conn, std::vector<std::string> keys, std::vector<std::string> values)
      : conn_(conn), keys_(std::move(keys)), values_(std::move(values)) {}
  ~PgConnection() override {
    statements_.clear();
    pq().PQfinish(conn_);
  }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Connects with the saved parameters; the error is libpq's text.
  static DbResult<PGconn*> connect(const std::vector<std::string>& keys,
                                   const std::vector<std::string>& values) {
    std::vector<const char*> k, v;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      k.push_back(keys[i].c_str());
      v.push_back(values[i].c_str());
    }
    k.push_back(nullptr);
    v.push_back(nullptr);
    PGconn* conn = pq().PQconnectdbParams(k.data(), v.data(), /*expand_dbname=*/1);
    if (conn == nullptr || pq().PQstatus(conn) != CONNECTION_OK) {
      DbError err = connection_error(conn);
      pq().PQfinish(conn);
      return std::unexpected(std::move(err));
    }
    // The server's notices ("terminating connection due to immediate
    // shutdown command") would go to standard error raw; its errors come
    // back as values anyway.
    pq().PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    return conn;
  }

  Status exec(std::string_view sql) override {
    std::string text(sql);
    auto res = send([&] { return pq().PQexec(conn_, text.c_str()); });
    if (!res) return std::unexpected(res.error());
    return {};
  }

  DbResult<Statement> prepare(std::string_view sql) override {
    return Statement(new PgStatement(this, dollar_parameters(sql)), true);
  }

  DbResult<Statement> prepare_cached(std::string_view sql) override {
    auto found = statements_.find(sql);
    if (found == statements_.end()) {
      found = statements_
                  .emplace(std::string(sql),
                           std::make_unique<PgStatement>(this, dollar_parameters(sql)))
                  .first;
    }
    return Statement(found->second.get(), false);
  }

  int changes() const override { return changes_; }

  void allow_one_reconnect() override { may_reconnect_ = true; }

  // One round trip: the statement, its parameters untyped and as text.
  DbResult<Result> execute(const std::string& sql,
                           const std::vector<std::optional<std::string>>& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    return send([&] {
      return pq().PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0);
    });
  }

 private:
  template <class Send>
  DbResult<Result> send(const Send& run_once) {
    Result res(run_once());
    if (!ok(res.get()) && may_reconnect_ && connection_lost(res.get())) {
      may_reconnect_ = false;
      auto fresh = connect(keys_, values_);
      if (!fresh) return std::unexpected(fresh.error());
      pq().PQfinish(std::exchange(conn_, *fresh));
      res.reset(run_once());
    }
    if (!ok(res.get())) return std::unexpected(result_error(res.get(), conn_));
    if (pq().PQresultStatus(res.get()) == PGRES_COMMAND_OK) {
      changes_ = std::atoi(pq().PQcmdTuples(res.get()));
    }
    return res;
  }

  // A statement that failed because the connection did: libpq's own
  // errors carry no SQLSTATE (a dropped socket is not always marked
  // CONNECTION_BAD), and a server going down says so in class 08 or 57P.
  bool connection_lost(const PGresult* res) const {
    if (pq().PQstatus(conn_) == CONNECTION_BAD || res == nullptr) return true;
    const char* state = pq().PQresultErrorField(res, PG_DIAG_SQLSTATE);
    if (state == nullptr) return true;
    std::string_view code(state);
    return code.starts_with("08") || code.starts_with("57P");
  }

  static bool ok(const PGresult* res) {
    if (res == nullptr) return false;
    ExecStatusType status = pq().PQresultStatus(res);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ||
           status == PGRES_EMPTY_QUERY;
  }

  PGconn* conn_;
  std::vector<std::string> keys_, values_;
  int changes_ = 0;
  bool may_reconnect_ = false;
  std::map<std::string, std::unique_ptr<PgStatement>, std::less<>> statements_;

  // ---- PostgreSQL's own SQL ----
 public:
  std::string_view database_name() const override { return "postgresql"; }

  // The server's default collation follows the database's locale (ICU or
  // libc), which orders "rev" before "Rev" in en-US; "C" compares bytes.
  std::string_view byte_order_collation() const override { return "\"C\""; }

  // lower() follows the collation (the "C" collation folds ASCII only) and
  // LIKE escapes with a backslash unless told ESCAPE ''.
  std::string ascii_prefix_match(std::string_view column,
                                 std::string_view parameter) const override {
    const std::string c = "lower(" + std::string(column) + " COLLATE \"C\")";
    const std::string p = "lower(" + std::string(parameter) + "::text COLLATE \"C\")";
    return "(" + c + " = " + p + " OR " + c + " LIKE " + p + " || '%' ESCAPE '')";
  }

  // An ALTER TABLE waits for an exclusive lock and queues every later
  // reader of the table behind it, so the catalogue is read first and a
  // column added only when it is really missing.
  Status add_text_columns(std::string_view table,
                          std::span<const std::string_view> columns) override {
    std::set<std::string> present;
    if (auto st = read_catalogue(table, present); !st) return st;
    if (!catalogue_->contains(std::string(table))) return {};
    for (std::string_view column : columns) {
      if (present.contains(std::string(column))) continue;
      // IF NOT EXISTS: another node may add it between the look and here.
      if (auto st = exec("ALTER TABLE " + std::string(table) + " ADD COLUMN IF NOT EXISTS " +
                         std::string(column) + " text NOT NULL DEFAULT ''");
          !st) {
        return st;
      }
    }
    return {};
  }

  // DDL takes a lock every reader queues behind, so it runs only when a
  // table is really missing. Which tables exist is known from the
  // connection's catalogue look-up (one at open), so tables that are there
  // cost no statement at all.
  DbResult<bool> create_missing_tables(std::span<const TableDef> tables) override {
    if (!catalogue_) {
      std::set<std::string> unused;
      if (auto st = read_catalogue("", unused); !st) return std::unexpected(st.error());
    }
    bool missing = false;
    for (const TableDef& table : tables) missing |= !catalogue_->contains(std::string(table.name));
    if (!missing) return false;
    if (auto st = exec(create_tables_sql(tables, "text", "double precision")); !st) {
      return std::unexpected(st.error());
    }
    for (const TableDef& table : tables) catalogue_->emplace(table.name);
    return true;
  }

 private:
  // One statement: the names of the tables the search path reaches, and
  // the columns of `table` among them. Remembered for the connection's
  // life; a table dropped meanwhile shows up as the next statement's error.
  // The ledger's database is the fleet's own, so the list is a handful of
  // names.
  Status read_catalogue(std::string_view table, std::set<std::string>& columns) {
    auto stmt = prepare(
        "SELECT c.relname, a.attname FROM pg_catalog.pg_class c "
        "LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND c.relname = ?1 "
        "AND a.attnum > 0 AND NOT a.attisdropped "
        "WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') AND pg_catalog.pg_table_is_visible(c.oid) "
        "AND c.relnamespace <> 'pg_catalog'::pg_catalog.regnamespace");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->bind_text(1, table); !st) return st;
    std::set<std::string> tables;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      tables.insert(stmt->column_text(0));
      if (stmt->column_type(1) != ColumnType::Null) columns.insert(stmt->column_text(1));
    }
    catalogue_ = std::move(tables);
    return {};
  }

  std::optional<std::set<std::string>> catalogue_;
};

DbResult<bool> PgStatement::step() {
  if (!result_) {
    auto res = conn_->execute(sql_, params_);
    if (!res) return std::unexpected(res.error());
    result_ = std::move(*res);
    row_ = -1;
  }
  if (row_ + 1 < pq().PQntuples(result_.get())) {
    ++row_;
    return true;
  }
  return false;
}

// One setting the URI itself carries ("" when absent or unreadable).
std::string uri_setting(const std::string& uri, std::string_view keyword) {
  char* error = nullptr;
  PQconninfoOption* parsed = pq().PQconninfoParse(uri.c_str(), &error);
  pq().PQfreemem(error);
  std::string value;
  for (PQconninfoOption* o = parsed; o != nullptr && o->keyword != nullptr; ++o) {
    if (keyword == o->keyword && o->val != nullptr) value = o->val;
  }
  pq().PQconninfoFree(parsed);
  return value;
}

}  // namespace

bool is_server_uri(std::string_view location) {
  return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::string dollar_parameters(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '?' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
      c = '$';
    }
    out += c;
  }
  return out;
}

DbResult<Connection> open_postgres(const std::string& uri, int connect_timeout_s,
                                   int lock_timeout_ms) {
  if (auto lib = load_libpq(); !lib) return std::unexpected(DbError{lib.error()});
  // A URI libpq cannot read, or reads other than it looks, is never tried.
  auto read = read_server_uri(uri);
  if (!read) return std::unexpected(DbError{read.error()});
  // The URI first, so that the settings after it win over its own; its
  // own options= are kept after the lock bound.
  std::string options = "-c lock_timeout=" + std::to_string(lock_timeout_ms);
  if (std::string own = uri_setting(uri, "options"); !own.empty()) options += " " + own;
  std::vector<std::string> keys = {"dbname", "connect_timeout", "options", "client_encoding",
                                   "fallback_application_name"};
  std::vector<std::string> values = {uri, std::to_string(connect_timeout_s), options, "UTF8",
                                     "kestrel-agent"};
  auto conn = PgConnection::connect(keys, values);
  // libpq's text may quote parts of the URI: it never carries a secret
  // libpq read from it, in whatever spelling it was written.
  if (!conn) {
    return std::unexpected(DbError{without_secrets(conn.error().message, read->secrets)});
  }
  return Connection(std::make_unique<PgConnection>(*conn, std::move(keys), std::move(values)));
}

}  // namespace ledger
