#include "ledger/postgres.h"

#include "ledger/libpq.h"
#include "ledger/server_uri.h"

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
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

// U+FFFD REPLACEMENT CHARACTER, which a server's text takes for each NUL.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string without_nul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      out += kReplacement;
    } else {
      out += c;
    }
  }
  return out;
}

class PgStatement final : public StatementBackend {
 public:
  PgStatement(PgConnection* conn, std::string sql) : conn_(conn), sql_(std::move(sql)) {}

  // A PostgreSQL text value cannot hold NUL: it is replaced here, so what
  // is stored is exactly what Connection::stored_text says it is.
  Status bind_text(int index, std::string_view value) override {
    return put(index, without_nul(value));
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

using Clock = std::chrono::steady_clock;

// Every statement is sent with libpq's asynchronous calls and waited for
// with poll() up to a deadline of our own: the server's timeouts cannot
// help when the network between here and the server stalls or drops
// packets (a black-holed flow never answers and never resets). A statement
// past its deadline is cancelled and the connection closed; both that and
// a broken connection come back as a lost connection (DbError::
// connection_lost), and the next statement connects again.
//
// Nothing the statements rely on lives in the session: each is sent
// unnamed (parse, bind and execute in one exchange) and auto-committed, so
// a pooler in transaction mode may hand every statement to another server
// connection.
// The column types the statements can work with. Values go out as untyped
// text, so the server converts them to the column's type; these are the
// types that take every value the agent writes: any text type but the
// blank-padded character(n) (a padded node name would no longer equal the
// node's own), epochs with their fraction, the one time column written as
// an RFC 3339 stamp, and `done` written as 1. Ids must be text: the look-up
// by prefix folds and matches them as text.
enum class Kind { Text, Epoch, Stamp, Flag };

constexpr std::pair<std::string_view, Kind> kItemColumns[] = {
    {"id", Kind::Text},          {"project_key", Kind::Text},
    {"text", Kind::Text},        {"status", Kind::Text},
    {"acceptance_criteria", Kind::Text}, {"origin_host", Kind::Text},
    {"target_host", Kind::Text}, {"launched_session_id", Kind::Text},
    {"claimed_by_node", Kind::Text}, {"claimed_session", Kind::Text},
    {"claimed_at", Kind::Text},  {"shipped_by", Kind::Text},
    {"assessment_note", Kind::Text}, {"runner", Kind::Text},
    {"provider", Kind::Text},    {"model", Kind::Text},
    {"shipped_at", Kind::Stamp}, {"created_at", Kind::Epoch},
    {"updated_at", Kind::Epoch}, {"last_assessed_at", Kind::Epoch},
    {"completed_at", Kind::Epoch}, {"done", Kind::Flag},
};

// Whether a column of `kind` may have the type named `type` (pg_type.typname
// of the column's base type) in category `category` (pg_type.typcategory).
bool type_fits(Kind kind, std::string_view type, std::string_view category) {
  switch (kind) {
    case Kind::Text:
      return category == "S" && type != "bpchar";
    case Kind::Epoch:
      return type == "float8" || type == "numeric";
    case Kind::Stamp:
      return (category == "S" && type != "bpchar") || type == "timestamptz" ||
             type == "timestamp";
    case Kind::Flag:
      return category == "N" || category == "B";
  }
  return false;
}

std::string_view supported_types(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "a text type (text, varchar)";
    case Kind::Epoch:
      return "double precision or numeric (seconds since 1970 with a fraction)";
    case Kind::Stamp:
      return "a text type or a timestamp";
    case Kind::Flag:
      return "a number or boolean";
  }
  return "";
}

// The refusal of a column of the item tables whose type the statements
// cannot write, or nothing when it fits (or is not one they write).
std::optional<std::string> unsupported_column(const std::string& table, const std::string& column,
                                              const std::string& type,
                                              const std::string& category) {
  if (table != "project_goals" && table != "project_todos") return std::nullopt;
  for (const auto& [name, kind] : kItemColumns) {
    if (name != column || type_fits(kind, type, category)) continue;
    return "unsupported ledger layout: " + table + "." + column + " is " + type +
           ", but it must be " + std::string(supported_types(kind)) +
           " — see \"One fleet across machines\" in the README";
  }
  return std::nullopt;
}

class PgConnection final : public ConnectionBackend {
 public:
  PgConnection(PGconn* conn, std::vector<std::string> keys, std::vector<std::string> values,
               std::vector<std::string> secrets, std::chrono::milliseconds deadline,
               int lock_timeout_ms)
      : conn_(conn),
        keys_(std::move(keys)),
        values_(std::move(values)),
        secrets_(std::move(secrets)),
        deadline_(deadline),
        lock_timeout_ms_(lock_timeout_ms) {}
  ~PgConnection() override {
    statements_.clear();
    disconnect();
  }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Connects with the saved parameters; the error is libpq's text, which
  // quotes pieces of a URI it cannot read: none of `secrets` shows in it.
  static DbResult<PGconn*> connect(const std::vector<std::string>& keys,
                                   const std::vector<std::string>& values,
                                   const std::vector<std::string>& secrets) {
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
      // libpq's text may quote parts of the URI: it never carries a
      // secret libpq read from it, in whatever spelling it was written.
      err.message = without_secrets(std::move(err.message), secrets);
      err.connection_lost = true;
      pq().PQfinish(conn);
      return std::unexpected(std::move(err));
    }
    // The server's notices ("terminating connection due to immediate
    // shutdown command") would go to standard error raw; its errors come
    // back as values anyway.
    pq().PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    // Sending must not block either: a full socket buffer towards a
    // stalled peer is waited for with poll() like the answer.
    pq().PQsetnonblocking(conn, 1);
    return conn;
  }

  // Batches are the catalogue changes (ALTER TABLE, CREATE TABLE), whose
  // locks queue every later reader of the table behind them: they wait for
  // a lock at most the lock bound. SET LOCAL holds for the batch's own
  // implicit transaction, so the bound travels with it through a pooler.
  Status exec(std::string_view sql) override {
    std::string text = "SET LOCAL lock_timeout = " + std::to_string(lock_timeout_ms_) + "; ";
    text += sql;
    auto res = round_trip([&](PGconn* conn) { return pq().PQsendQuery(conn, text.c_str()); });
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

  void disconnect() override {
    if (conn_ != nullptr) pq().PQfinish(std::exchange(conn_, nullptr));
  }

  std::string stored_text(std::string_view text) const override { return without_nul(text); }

  // One round trip: the statement, each parameter untyped, as text, with
  // its length.
  DbResult<Result> execute(const std::string& sql,
                           const std::vector<std::optional<std::string>>& params) {
    const std::size_t n = params.size();
    std::vector<const char*> values(n, nullptr);
    std::vector<int> lengths(n, 0), formats(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      if (!params[i]) continue;
      values[i] = params[i]->c_str();
      lengths[i] = static_cast<int>(params[i]->size());
    }
    return round_trip([&](PGconn* conn) {
      return pq().PQsendQueryParams(conn, sql.c_str(), static_cast<int>(n), nullptr,
                                    values.data(), lengths.data(), formats.data(), 0);
    });
  }

 private:
  template <class Send>
  DbResult<Result> round_trip(const Send& send) {
    if (conn_ == nullptr) {
      auto fresh = connect(keys_, values_, secrets_);
      if (!fresh) return std::unexpected(fresh.error());
      conn_ = *fresh;
    }
    const Clock::time_point deadline = Clock::now() + deadline_;
    if (send(conn_) == 0) return lost(connection_error(conn_));
    // Out with the whole request first, then in with every result of it.
    for (;;) {
      const int flushed = pq().PQflush(conn_);
      if (flushed < 0) return lost(connection_error(conn_));
      if (flushed == 0) break;
      if (!wait_for(POLLOUT | POLLIN, deadline)) return past_deadline();
      if (pq().PQconsumeInput(conn_) == 0) return lost(connection_error(conn_));
    }
    Result first_error, last;
    for (;;) {
      while (pq().PQisBusy(conn_) != 0) {
        if (!wait_for(POLLIN, deadline)) return past_deadline();
        if (pq().PQconsumeInput(conn_) == 0) return lost(connection_error(conn_));
      }
      Result res(pq().PQgetResult(conn_));
      if (!res) break;
      if (!ok(res.get())) {
        if (!first_error) first_error = std::move(res);
      } else {
        last = std::move(res);
      }
    }
    if (first_error) {
      DbError err = result_error(first_error.get(), conn_);
      if (connection_lost(first_error.get())) return lost(std::move(err));
      return std::unexpected(std::move(err));
    }
    if (!last) return lost(connection_error(conn_));
    if (pq().PQresultStatus(last.get()) == PGRES_COMMAND_OK) {
      changes_ = std::atoi(pq().PQcmdTuples(last.get()));
    }
    return last;
  }

  // Waits until the socket is ready for `events`; false once the deadline
  // has passed (or the connection has no socket left). A signal that
  // interrupts the wait only shortens a turn.
  bool wait_for(short events, Clock::time_point deadline) const {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      const int socket = pq().PQsocket(conn_);
      if (socket < 0) return false;
      pollfd fd{socket, events, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (ready > 0) return true;
    }
  }

  // The statement may still be running on the server: ask it to stop, then
  // give the connection up; it is of no further use with a request in
  // flight.
  DbResult<Result> past_deadline() {
    if (PGcancel* cancel = pq().PQgetCancel(conn_)) {
      char ignored[256];
      (void)pq().PQcancel(cancel, ignored, sizeof ignored);
      pq().PQfreeCancel(cancel);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline_).count();
    return lost(DbError{"no answer from the server within " + std::to_string(seconds) +
                        " s — the statement was cancelled and the connection closed"});
  }

  DbResult<Result> lost(DbError err) {
    disconnect();
    err.connection_lost = true;
    return std::unexpected(std::move(err));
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
  std::vector<std::string> keys_, values_, secrets_;
  std::chrono::milliseconds deadline_;
  int lock_timeout_ms_;
  int changes_ = 0;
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
    if (auto st = read_catalogue(); !st) return st;
    const auto found = catalogue_->find(std::string(table));
    if (found == catalogue_->end()) return {};
    for (std::string_view column : columns) {
      if (found->second.contains(std::string(column))) continue;
      // IF NOT EXISTS: another node may add it between the look and here.
      if (auto st = exec("ALTER TABLE " + std::string(table) + " ADD COLUMN IF NOT EXISTS " +
                         std::string(column) + " text NOT NULL DEFAULT ''");
          !st) {
        return st;
      }
      found->second.emplace(column);
    }
    return {};
  }

  // DDL takes a lock every reader queues behind, so it runs only when a
  // table is really missing. Which tables exist is known from the
  // connection's catalogue look-up (one at open), so tables that are there
  // cost no statement at all.
  DbResult<bool> create_missing_tables(std::span<const TableDef> tables) override {
    if (auto st = read_catalogue(); !st) return std::unexpected(st.error());
    bool missing = false;
    for (const TableDef& table : tables) missing |= !catalogue_->contains(std::string(table.name));
    if (!missing) return false;
    if (auto st = exec(create_tables_sql(tables, "text", "double precision")); !st) {
      return std::unexpected(st.error());
    }
    for (const TableDef& table : tables) catalogue_->try_emplace(std::string(table.name));
    return true;
  }

 public:
  // One statement, once per connection object (a reconnect keeps it): the
  // tables the search path reaches with their columns, and the column
  // types of the item tables, checked here so that a layout the statements
  // cannot write is refused at open, before any claim, and costs no
  // statement of its own. A table dropped meanwhile shows up as the next
  // statement's error. The ledger's database is the fleet's own, so the
  // list is a handful of tables.
  Status read_catalogue() {
    if (catalogue_) return {};
    auto stmt = prepare(
        "SELECT c.relname, a.attname, bt.typname, bt.typcategory FROM pg_catalog.pg_class c "
        "LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid "
        "AND a.attnum > 0 AND NOT a.attisdropped "
        "LEFT JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
        "LEFT JOIN pg_catalog.pg_type bt ON bt.oid = CASE WHEN t.typtype = 'd' "
        "THEN t.typbasetype ELSE t.oid END "
        "WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') AND pg_catalog.pg_table_is_visible(c.oid) "
        "AND c.relnamespace <> 'pg_catalog'::pg_catalog.regnamespace");
    if (!stmt) return std::unexpected(stmt.error());
    std::map<std::string, std::set<std::string>, std::less<>> tables;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      const std::string table = stmt->column_text(0);
      auto& columns = tables[table];
      if (stmt->column_type(1) == ColumnType::Null) continue;
      const std::string column = stmt->column_text(1);
      if (auto refusal = unsupported_column(table, column, stmt->column_text(2),
                                            stmt->column_text(3))) {
        return std::unexpected(DbError{std::move(*refusal)});
      }
      columns.insert(column);
    }
    catalogue_ = std::move(tables);
    return {};
  }

 private:
  std::optional<std::map<std::string, std::set<std::string>, std::less<>>> catalogue_;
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
                                   std::chrono::milliseconds statement_deadline,
                                   int lock_timeout_ms) {
  if (auto lib = load_libpq(); !lib) return std::unexpected(DbError{lib.error()});
  // A URI libpq cannot read, or reads other than it looks, is never tried.
  auto read = read_server_uri(uri);
  if (!read) return std::unexpected(DbError{read.error()});
  // Keywords are read in order and the last value wins. The network
  // defaults come before the URI, so a site's own keepalive settings win:
  // keepalives find a dead peer on an idle connection, and a TCP user
  // timeout ends a connection whose sent data goes unacknowledged (a peer
  // gone or a flow black-holed) at about the statement deadline instead of
  // after the kernel's quarter of an hour of retransmissions. The settings
  // after the URI are ours on every connection. No session setting a
  // statement depends on is sent (a pooler in transaction mode would not
  // keep it): a statement's lock waits are bounded by its deadline, a
  // batch's by a bound it carries itself (see exec).
  const std::string user_timeout_ms = std::to_string(statement_deadline.count());
  std::vector<std::string> keys = {"keepalives",        "keepalives_idle",
                                   "keepalives_interval", "keepalives_count",
                                   "tcp_user_timeout",  "dbname",
                                   "connect_timeout",   "client_encoding",
                                   "fallback_application_name"};
  std::vector<std::string> values = {"1",        "30",  "10",
                                     "3",        user_timeout_ms, uri,
                                     std::to_string(connect_timeout_s), "UTF8",
                                     "kestrel-agent"};
  auto conn = PgConnection::connect(keys, values, read->secrets);
  if (!conn) return std::unexpected(conn.error());
  auto backend = std::make_unique<PgConnection>(*conn, std::move(keys), std::move(values),
                                                std::move(read->secrets), statement_deadline,
                                                lock_timeout_ms);
  if (auto st = backend->read_catalogue(); !st) return std::unexpected(st.error());
  return Connection(std::move(backend));
}

}  // namespace ledger
