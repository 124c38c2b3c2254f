#include "ledger/postgres.h"

#include "ledger/cancel.h"
#include "ledger/detached.h"
#include "ledger/libpq.h"
#include "ledger/server_uri.h"
#include "util/text.h"

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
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
// due to lock timeout") with its SQLSTATE, or libpq's when the server never
// answered.
DbError result_error(const PGresult* res, const PGconn* conn) {
  const char* state = res != nullptr ? pq().PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const std::string sqlstate = state != nullptr ? state : "";
  const char* primary = res != nullptr ? pq().PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary != nullptr && *primary != '\0') return DbError{primary, false, sqlstate};
  if (res != nullptr && *pq().PQresultErrorMessage(res) != '\0') {
    return DbError{one_line(pq().PQresultErrorMessage(res)), false, sqlstate};
  }
  DbError err = connection_error(conn);
  err.sqlstate = sqlstate;
  return err;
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
// types that take every value the agent writes and compare it the way the
// compare-and-set statements need: text or varchar (or a domain over one)
// with a deterministic collation, so that "node-a" never equals "NODE-A"
// (citext, a case-insensitive ICU collation) and a long node name is never
// cut short (name, 63 bytes); not the blank-padded character(n), whose
// padded node name would no longer equal the node's own. Then epochs with
// their fraction, the one time column written as an RFC 3339 stamp, and
// `done` written as 1. Ids must be text: the look-up by prefix folds and
// matches them as text.
enum class Kind { Text, Epoch, Stamp, Flag };

// `written`: a statement of this program writes (or compares) the column,
// so a ledger without it is refused at open instead of at the first close.
struct ItemColumn {
  std::string_view name;
  Kind kind;
  bool goals_write;
  bool todos_write;
};

constexpr ItemColumn kItemColumns[] = {
    {"id", Kind::Text, true, true},
    {"project_key", Kind::Text, true, true},
    {"text", Kind::Text, true, true},
    {"status", Kind::Text, true, true},
    {"acceptance_criteria", Kind::Text, true, false},
    {"origin_host", Kind::Text, true, true},
    {"target_host", Kind::Text, true, false},
    {"launched_session_id", Kind::Text, true, false},
    {"claimed_by_node", Kind::Text, true, true},
    {"claimed_session", Kind::Text, true, true},
    {"claimed_at", Kind::Text, true, true},
    {"shipped_by", Kind::Text, true, true},
    {"assessment_note", Kind::Text, true, false},
    // Added at open when missing (ensure_routing_columns).
    {"runner", Kind::Text, false, false},
    {"provider", Kind::Text, false, false},
    {"model", Kind::Text, false, false},
    {"shipped_at", Kind::Stamp, true, true},
    {"created_at", Kind::Epoch, true, true},
    {"updated_at", Kind::Epoch, true, true},
    {"last_assessed_at", Kind::Epoch, true, false},
    {"completed_at", Kind::Epoch, false, true},
    {"done", Kind::Flag, true, false},
};

bool is_text(std::string_view type) { return type == "text" || type == "varchar"; }

// Whether a column of `kind` may have the type named `type` (pg_type.typname
// of the column's base type) in category `category` (pg_type.typcategory).
bool type_fits(Kind kind, std::string_view type, std::string_view category) {
  switch (kind) {
    case Kind::Text:
      return is_text(type);
    case Kind::Epoch:
      return type == "float8" || type == "numeric";
    case Kind::Stamp:
      return is_text(type) || type == "timestamptz" || type == "timestamp";
    case Kind::Flag:
      return category == "N" || category == "B";
  }
  return false;
}

std::string_view supported_types(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "text or varchar";
    case Kind::Epoch:
      return "double precision or numeric (seconds since 1970 with a fraction)";
    case Kind::Stamp:
      return "text, varchar or a timestamp";
    case Kind::Flag:
      return "a number or boolean";
  }
  return "";
}

constexpr std::string_view kLayoutAdvice =
    " — see \"Setting it up\" in docs/ledger-server.md";

// One column of the catalogue, as read_catalogue selects it.
struct CatalogueColumn {
  std::string table, column, type, category;
  std::optional<std::size_t> limit;  // varchar(n): n
  std::string collation;             // empty when the type has none
  bool deterministic = true;
};

const ItemColumn* item_column(std::string_view table, std::string_view column) {
  if (table != "project_goals" && table != "project_todos") return nullptr;
  for (const ItemColumn& c : kItemColumns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

// The refusal of a column of the item tables whose type the statements
// cannot write or compare, or nothing when it fits (or is not one they use).
std::optional<std::string> unsupported_column(const CatalogueColumn& c) {
  const ItemColumn* use = item_column(c.table, c.column);
  if (use == nullptr) return std::nullopt;
  if (!type_fits(use->kind, c.type, c.category)) {
    return "unsupported ledger layout: " + c.table + "." + c.column + " is " + c.type +
           ", but it must be " + std::string(supported_types(use->kind)) +
           std::string(kLayoutAdvice);
  }
  if (!c.deterministic) {
    return "unsupported ledger layout: " + c.table + "." + c.column +
           " has the nondeterministic collation \"" + c.collation +
           "\", which lets values that differ compare equal, but it must compare byte for byte "
           "(a deterministic collation such as \"C\" or \"default\")" + std::string(kLayoutAdvice);
  }
  return std::nullopt;
}

// The refusal of an item table that lacks a column the statements write.
std::optional<std::string> missing_column(const std::string& table,
                                          const std::map<std::string, CatalogueColumn, std::less<>>& has) {
  const bool goals = table == "project_goals";
  if (!goals && table != "project_todos") return std::nullopt;
  for (const ItemColumn& c : kItemColumns) {
    if (!(goals ? c.goals_write : c.todos_write) || has.contains(c.name)) continue;
    return "unsupported ledger layout: " + table + " has no column " + std::string(c.name) +
           ", which this program writes" + std::string(kLayoutAdvice);
  }
  return std::nullopt;
}

// How long, past a statement's deadline, its cancel and the statement's
// own late answer are waited for.
std::chrono::milliseconds cancel_window(std::chrono::milliseconds deadline) {
  return std::min<std::chrono::milliseconds>(deadline, std::chrono::seconds(5));
}

// Ends the server processes (the array $2) that ran statements whose
// answer was lost, and tells whether this connection reaches server
// processes directly ($1, the process id libpq was given, is the server's
// own): through a pooler that id is the pooler's invention, the process
// that ran a statement cannot be named, and nothing is ended, since the
// ids could name anybody's process. A process that is gone already has
// ended its statement too. pg_terminate_backend waits up to $3 ms for the
// process to be gone and may be used on the processes of one's own role.
constexpr const char* kEndUnanswered =
    "SELECT pg_catalog.pg_backend_pid() = $1, COALESCE(pg_catalog.bool_and(CASE "
    "WHEN pg_catalog.pg_backend_pid() <> $1 THEN false "
    "WHEN EXISTS (SELECT 1 FROM pg_catalog.pg_stat_activity a WHERE a.pid = p) "
    "THEN pg_catalog.pg_terminate_backend(p, $3) ELSE true END), true) "
    "FROM pg_catalog.unnest($2::pg_catalog.int4[]) AS p";

std::string seconds_text(std::chrono::milliseconds span) {
  return std::to_string((span.count() + 500) / 1000);
}

// A connection attempt made on a helper thread (see connect_until).
struct Attempt {
  PGconn* conn = nullptr;
  bool timed_out = false;
};

void ignore_notice(void*, const char*) {}

class PgConnection final : public ConnectionBackend {
 public:
  PgConnection(PGconn* conn, ConnectionOptions options, std::vector<std::string> secrets,
               std::chrono::milliseconds deadline, int lock_timeout_ms)
      : options_(std::move(options)),
        secrets_(std::move(secrets)),
        deadline_(deadline),
        lock_timeout_ms_(lock_timeout_ms) {
    adopt(conn);
  }
  ~PgConnection() override {
    statements_.clear();
    disconnect();
  }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Connects with `options` before `deadline`. libpq's asynchronous
  // connect is polled here, on a helper thread: the name look-up inside it
  // blocks and has no deadline of its own, and the wait for that thread
  // has. A multi-host URI shares the one deadline among its hosts (a host
  // that refuses at once costs nothing). The error is libpq's text, which
  // quotes pieces of a URI it cannot read: none of `secrets` shows in it.
  static DbResult<PGconn*> connect_until(const ConnectionOptions& options,
                                         const std::vector<std::string>& secrets,
                                         std::chrono::milliseconds within) {
    const Clock::time_point deadline = Clock::now() + within;
    auto attempt = wait_detached<Attempt>(
        deadline, [options, deadline] { return start_connect(options, deadline); },
        [](Attempt late) { pq().PQfinish(late.conn); });
    DbError err;
    if (!attempt || attempt->timed_out) {
      if (attempt) pq().PQfinish(attempt->conn);
      err.message = "no connection to the server within " + seconds_text(within) + " s";
    } else if (attempt->conn != nullptr && pq().PQstatus(attempt->conn) == CONNECTION_OK) {
      return attempt->conn;
    } else {
      err = connection_error(attempt->conn);
      pq().PQfinish(attempt->conn);
    }
    // libpq's text may quote parts of the URI: it never carries a
    // secret libpq read from it, in whatever spelling it was written.
    err.message = without_secrets(std::move(err.message), secrets);
    err.connection_lost = true;
    err.unsent = true;
    return std::unexpected(std::move(err));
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

  // A statement whose answer was lost may still be waiting on the server
  // (for a row lock, say) and commit after the row was read. Its server
  // process is ended first, on a new connection; only a process known to
  // be gone has ended its statement. Every such statement since the
  // connection was opened is ended, not only the last: the first attempt
  // of a write may still be waiting when a retry's answer is lost too.
  // All in one statement, so settling costs one statement however many
  // attempts went unanswered.
  Status end_unanswered() override {
    if (unanswered_pids_.empty()) return {};
    if (auto st = end_processes(); !st) return st;
    unanswered_pids_.clear();
    return {};
  }

  std::string_view settling_lock() const override { return " FOR KEY SHARE"; }

 private:
  // Ends the server processes of unanswered_pids_ (see kEndUnanswered),
  // or says why they cannot be known to have ended.
  Status end_processes() {
    std::string pid_text = "{";
    for (const int pid : unanswered_pids_) {
      if (pid_text.size() > 1) pid_text += ',';
      pid_text += std::to_string(pid);
    }
    pid_text += '}';
    const std::string wait_ms = std::to_string(std::max<long long>(deadline_.count() / 2, 1));
    std::string own;
    const std::size_t noted = unanswered_pids_.size();
    auto res = round_trip([&](PGconn* conn) {
      own = std::to_string(pq().PQbackendPID(conn));
      const char* values[] = {own.c_str(), pid_text.c_str(), wait_ms.c_str()};
      return pq().PQsendQueryParams(conn, kEndUnanswered, 3, nullptr, values, nullptr, nullptr, 0);
    });
    // This query writes nothing: its own lost answer is nothing to end.
    unanswered_pids_.resize(noted);
    std::string why;
    if (!res) {
      why = res.error().message;
    } else if (pq().PQntuples(res->get()) != 1 || *pq().PQgetvalue(res->get(), 0, 0) != 't') {
      why = "a connection pooler stands between this node and the server, so the server process "
            "that ran it cannot be told apart";
    } else if (*pq().PQgetvalue(res->get(), 0, 1) != 't') {
      why = "its server process did not end within " + wait_ms + " ms";
    }
    if (why.empty()) return {};
    return std::unexpected(DbError{"the unanswered statement may still be running: " + why});
  }

 public:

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
  // The first steps of a connect, on the helper thread: everything up to a
  // made connection or `deadline`.
  static Attempt start_connect(const ConnectionOptions& options, Clock::time_point deadline) {
    std::vector<const char*> k, v;
    for (const auto& [key, value] : options) {
      k.push_back(key.c_str());
      v.push_back(value.c_str());
    }
    k.push_back(nullptr);
    v.push_back(nullptr);
    PGconn* conn = pq().PQconnectStartParams(k.data(), v.data(), /*expand_dbname=*/1);
    if (conn == nullptr) return {};
    // The server's notices would go to standard error raw meanwhile.
    pq().PQsetNoticeProcessor(conn, ignore_notice, nullptr);
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (pq().PQstatus(conn) != CONNECTION_BAD && state != PGRES_POLLING_OK &&
           state != PGRES_POLLING_FAILED) {
      const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      if (!socket_ready(conn, events, deadline)) return {conn, true};
      state = pq().PQconnectPoll(conn);
    }
    return {conn, false};
  }

  // What a new connection is made with: after a read-only server refused
  // a write, a server that takes writes is asked for, whatever the URI
  // says (libpq tries the URI's hosts in turn until one does).
  ConnectionOptions connect_options() const {
    if (!writable_only_) return options_;
    ConnectionOptions options = options_;
    options.emplace_back("target_session_attrs", "read-write");
    return options;
  }

  // A made connection becomes this one's.
  void adopt(PGconn* conn) {
    conn_ = conn;
    pq().PQsetNoticeProcessor(conn, on_notice, this);
    // Sending must not block either: a full socket buffer towards a
    // stalled peer is waited for with poll() like the answer.
    pq().PQsetnonblocking(conn, 1);
  }

  // The server's notices ("terminating connection due to immediate
  // shutdown command") are not the user's business, its errors come back
  // as values, but one warning is: a commit whose wait for the synchronous
  // standby was cancelled is on the primary alone, and a failover can lose
  // it. The run says so, and the statement counts as unanswered.
  static void on_notice(void* self, const char* message) {
    std::string text = one_line(message);
    if (text.find("synchronous replication") == std::string::npos) return;
    if (text.starts_with("WARNING: ")) text.erase(0, 9);
    static_cast<PgConnection*>(self)->replication_warned_ = true;
    const std::string line =
        "warning: the ledger server says: " + util::controls_escaped(text) + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
  }

  template <class Send>
  DbResult<Result> round_trip(const Send& send) {
    // One deadline for the whole statement, connecting included.
    const Clock::time_point deadline = Clock::now() + deadline_;
    replication_warned_ = false;
    if (conn_ == nullptr) {
      auto fresh = connect_until(connect_options(), secrets_, deadline_left(deadline));
      if (!fresh) return std::unexpected(fresh.error());
      adopt(*fresh);
    }
    if (send(conn_) == 0) {
      DbError err = connection_error(conn_);
      err.unsent = true;
      return lost(std::move(err), false);
    }
    // Out with the whole request first, then in with every result of it.
    for (;;) {
      const int flushed = pq().PQflush(conn_);
      if (flushed < 0) return lost(connection_error(conn_), true);
      if (flushed == 0) break;
      if (!wait_for(POLLOUT | POLLIN, deadline)) return past_deadline();
      if (pq().PQconsumeInput(conn_) == 0) return lost(connection_error(conn_), true);
    }
    auto answer = answer_until(deadline);
    if (!answer) return past_deadline();
    return settled(std::move(*answer));
  }

  // Every result of the statement, or nothing when `deadline` passed first.
  std::optional<DbResult<Result>> answer_until(Clock::time_point deadline) {
    Result first_error, last;
    for (;;) {
      while (pq().PQisBusy(conn_) != 0) {
        if (!wait_for(POLLIN, deadline)) return std::nullopt;
        if (pq().PQconsumeInput(conn_) == 0) return lost(connection_error(conn_), true);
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
      // A server going down says so (class 08, 57P), and its process ends
      // the statement; libpq's own errors carry no SQLSTATE and say
      // nothing about what became of it. A server that cannot tell whether
      // its own commit happened (40003) has lost the answer the same way.
      if (connection_lost(first_error.get())) return lost(err, err.sqlstate.empty());
      if (err.sqlstate == "40003") return lost(err, false);
      // A read-only server (a fenced old primary, a standby a multi-host
      // URI reached first) refuses every write the same way on this
      // connection: the next statement connects anew and only to a
      // server that takes writes, the next host of the URI if need be.
      if (err.sqlstate == "25006") {
        writable_only_ = true;
        disconnect();
      }
      return std::unexpected(std::move(err));
    }
    if (!last) return lost(connection_error(conn_), true);
    if (pq().PQresultStatus(last.get()) == PGRES_COMMAND_OK) {
      changes_ = std::atoi(pq().PQcmdTuples(last.get()));
    }
    return last;
  }

  // A statement that succeeded while the server warned that its commit
  // did not wait for the synchronous standby has no durable answer.
  DbResult<Result> settled(DbResult<Result> answer) {
    if (!answer || !replication_warned_) return answer;
    DbError err{"the server committed the statement without its synchronous standby's "
                "confirmation, so a failover may lose it"};
    err.unconfirmed_commit = true;
    return lost(std::move(err), false);
  }

  // Waits until the socket is ready for `events`; false once the deadline
  // has passed (or the connection has no socket left). A signal that
  // interrupts the wait only shortens a turn.
  static bool socket_ready(const PGconn* conn, short events, Clock::time_point deadline) {
    for (;;) {
      const auto left = deadline_left(deadline);
      if (left.count() <= 0) return false;
      const int socket = pq().PQsocket(conn);
      if (socket < 0) return false;
      pollfd fd{socket, events, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (ready > 0) return true;
    }
  }
  bool wait_for(short events, Clock::time_point deadline) const {
    return socket_ready(conn_, events, deadline);
  }

  static std::chrono::milliseconds deadline_left(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  }

  // The statement may still be running on the server: ask it to stop,
  // under a deadline of its own (see cancel.h), and wait as long for
  // the statement's own answer. An answer settles it: the statement ended,
  // cancelled or not. Without one the statement counts as in flight. The
  // connection is given up either way.
  DbResult<Result> past_deadline() {
    const Clock::time_point until = Clock::now() + cancel_window(deadline_);
    const bool cancel_sent = cancel_until(conn_, until);
    DbError late{"no answer from the server within " + seconds_text(deadline_) +
                 " s — the statement was cancelled and the connection closed"};
    if (cancel_sent) {
      if (auto answer = answer_until(until)) {
        if (answer->has_value()) {
          auto result = settled(std::move(*answer));
          disconnect();
          return result;
        }
        if (!answer->error().connection_lost) {
          // Refused (cancelled, or a lock wait the server ended itself):
          // it ended without effect.
          late.sqlstate = answer->error().sqlstate;
          disconnect();
          return std::unexpected(std::move(late));
        }
        if (!answer->error().in_flight) return lost(std::move(late), false);
      }
    }
    if (conn_ == nullptr) {
      late.connection_lost = true;
      late.in_flight = true;
      return std::unexpected(std::move(late));
    }
    return lost(std::move(late), true);
  }

  // Gives the connection up after its answer was lost; `in_flight`: the
  // statement may still be running, and its server process is noted for
  // end_unanswered().
  DbResult<Result> lost(DbError err, bool in_flight) {
    if (in_flight && conn_ != nullptr) unanswered_pids_.push_back(pq().PQbackendPID(conn_));
    disconnect();
    err.connection_lost = true;
    err.in_flight = err.in_flight || in_flight;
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

  PGconn* conn_ = nullptr;
  ConnectionOptions options_;
  std::vector<std::string> secrets_;
  std::chrono::milliseconds deadline_;
  int lock_timeout_ms_;
  int changes_ = 0;
  // The server processes of the statements whose answer was lost while
  // they may still have been running, oldest first.
  std::vector<int> unanswered_pids_;
  // A server refused a write as read-only: connect only to one that
  // takes writes from now on.
  bool writable_only_ = false;
  // The server warned, during the current statement, that a commit did
  // not wait for its synchronous standby.
  bool replication_warned_ = false;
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
      found->second.try_emplace(std::string(column));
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
        "SELECT c.relname, a.attname, bt.typname, bt.typcategory, "
        "CASE WHEN t.typtype = 'd' THEN t.typtypmod ELSE a.atttypmod END, "
        "COALESCE(co.collname, ''), COALESCE(co.collisdeterministic, true) "
        "FROM pg_catalog.pg_class c "
        "LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid "
        "AND a.attnum > 0 AND NOT a.attisdropped "
        "LEFT JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
        "LEFT JOIN pg_catalog.pg_type bt ON bt.oid = CASE WHEN t.typtype = 'd' "
        "THEN t.typbasetype ELSE t.oid END "
        "LEFT JOIN pg_catalog.pg_collation co ON co.oid = a.attcollation "
        "WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') AND pg_catalog.pg_table_is_visible(c.oid) "
        "AND c.relnamespace <> 'pg_catalog'::pg_catalog.regnamespace");
    if (!stmt) return std::unexpected(stmt.error());
    Catalogue tables;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      CatalogueColumn c;
      c.table = stmt->column_text(0);
      auto& columns = tables[c.table];
      if (stmt->column_type(1) == ColumnType::Null) continue;
      c.column = stmt->column_text(1);
      c.type = stmt->column_text(2);
      c.category = stmt->column_text(3);
      // varchar's type modifier is its length plus the 4 bytes of a
      // length word; -1 when unlimited.
      if (const std::int64_t mod = stmt->column_int(4); c.type == "varchar" && mod >= 4) {
        c.limit = static_cast<std::size_t>(mod - 4);
      }
      c.collation = stmt->column_text(5);
      c.deterministic = stmt->column_int(6) != 0;
      if (auto refusal = unsupported_column(c)) return std::unexpected(DbError{std::move(*refusal)});
      columns.emplace(c.column, std::move(c));
    }
    for (const auto& [table, columns] : tables) {
      if (auto refusal = missing_column(table, columns)) {
        return std::unexpected(DbError{std::move(*refusal)});
      }
    }
    catalogue_ = std::move(tables);
    return {};
  }

  // The system identifier (a primary and its physical standbys share it),
  // the database's oid, and the schemas the search path finds the item
  // tables in (two fleets may keep their ledgers in two schemas of one
  // database). pg_control_system() is open to every role unless a site
  // revoked it; the privilege is asked first, since the call itself would
  // fail the statement. Without it two servers whose databases and
  // schemas coincide count as one ledger: their runs of one item id wait
  // for each other, which costs time but never runs an item twice.
  DbResult<std::string> identity() override {
    auto where = prepare(
        "SELECT d.oid::text, "
        "COALESCE((SELECT c.relnamespace::pg_catalog.regnamespace::text FROM pg_catalog.pg_class c "
        "WHERE c.oid = pg_catalog.to_regclass('project_goals')), ''), "
        "COALESCE((SELECT c.relnamespace::pg_catalog.regnamespace::text FROM pg_catalog.pg_class c "
        "WHERE c.oid = pg_catalog.to_regclass('project_todos')), ''), "
        "pg_catalog.has_function_privilege('pg_catalog.pg_control_system()', 'EXECUTE') "
        "FROM pg_catalog.pg_database d WHERE d.datname = pg_catalog.current_database()");
    if (!where) return std::unexpected(where.error());
    auto row = where->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(DbError{"the server does not list its own database"});
    std::string text = where->column_text(0) + "\n" + where->column_text(1) + "\n" +
                       where->column_text(2);
    const bool may_ask = where->column_text(3) == "t";
    where->reset();
    std::string system;
    if (may_ask) {
      auto control = prepare("SELECT system_identifier::text FROM pg_catalog.pg_control_system()");
      if (!control) return std::unexpected(control.error());
      auto got = control->step();
      if (!got) return std::unexpected(got.error());
      if (*got) system = control->column_text(0);
    }
    return "postgresql " + system + "\n" + text;
  }

  std::optional<std::size_t> text_limit(std::string_view table,
                                        std::string_view column) const override {
    if (!catalogue_) return std::nullopt;
    const auto found = catalogue_->find(table);
    if (found == catalogue_->end()) return std::nullopt;
    const auto col = found->second.find(column);
    return col == found->second.end() ? std::nullopt : col->second.limit;
  }

 private:
  using Catalogue =
      std::map<std::string, std::map<std::string, CatalogueColumn, std::less<>>, std::less<>>;
  std::optional<Catalogue> catalogue_;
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

ConnectionOptions connection_options(const std::string& uri,
                                     std::chrono::milliseconds statement_deadline) {
  // Keywords are read in order and the last value wins. The network
  // defaults come before the URI, so a site's own settings win: keepalives
  // find a dead peer on an idle connection, and a TCP user timeout (Linux)
  // ends a connection whose sent data goes unacknowledged (a peer gone or
  // a flow black-holed) at about the statement deadline instead of after
  // the kernel's quarter of an hour of retransmissions. The settings after
  // the URI are ours on every connection. No session setting a statement
  // depends on is sent (a pooler in transaction mode would not keep it): a
  // statement's lock waits are bounded by its deadline, a batch's by a
  // bound it carries itself (see exec). Connecting is bounded by the
  // statement's deadline too, so libpq's connect_timeout is not needed.
  return {{"keepalives", "1"},
          {"keepalives_idle", "30"},
          {"keepalives_interval", "10"},
          {"keepalives_count", "3"},
          {"tcp_user_timeout", std::to_string(statement_deadline.count())},
          {"dbname", uri},
          {"client_encoding", "UTF8"},
          {"fallback_application_name", "kestrel-agent"}};
}

DbResult<Connection> open_postgres(const std::string& uri,
                                   std::chrono::milliseconds statement_deadline,
                                   int lock_timeout_ms) {
  if (auto lib = load_libpq(); !lib) return std::unexpected(DbError{lib.error()});
  // A URI libpq cannot read, or reads other than it looks, is never tried.
  auto read = read_server_uri(uri);
  if (!read) return std::unexpected(DbError{read.error()});
  ConnectionOptions options = connection_options(uri, statement_deadline);
  auto conn = PgConnection::connect_until(options, read->secrets, statement_deadline);
  if (!conn) return std::unexpected(conn.error());
  auto backend = std::make_unique<PgConnection>(*conn, std::move(options), std::move(read->secrets),
                                                statement_deadline, lock_timeout_ms);
  if (auto st = backend->read_catalogue(); !st) return std::unexpected(st.error());
  return Connection(std::move(backend));
}

}  // namespace ledger
