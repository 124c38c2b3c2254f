// Ledgers for end-to-end tests: a real SQLite file, or a private schema on
// the test run's PostgreSQL server, with the goals and todos tables as the
// podium application lays them out (the columns the agent reads and
// writes), plus helpers to file items and read rows back. Every helper takes
// the ledger's location as the agent does: a path, or a postgresql:// URI.
// Talks to SQLite and libpq directly so the tests do not depend on the code
// they test. Failures throw std::runtime_error: a broken fixture should stop
// the test.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace e2e {

// One SQL value: NULL, integer, real or text.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;
// Column name -> value.
using Row = std::map<std::string, SqlValue>;

// Which backend this test process runs its ledgers on: the server when
// $KESTREL_TEST_PG names the socket directory of a running test server
// (tests/pg/server.sh), else a file.
bool on_server();
// The socket directory of the test server ("" without one).
std::string server_dir();

// A location for a fresh ledger: `dir`/ledger.db, or on the server a URI
// whose search_path is a new, empty schema.
std::string new_ledger_location(const std::string& dir);

// A line of sh that runs `sql` on the ledger with the database's own shell
// (sqlite3 or psql), as `kestrel work done` would from inside an engine.
// `sql` must not hold double quotes.
std::string sql_shell_line(const std::string& location, const std::string& sql);
// The same shell reading its SQL from standard input, for a transaction a
// test keeps open while it acts.
std::string sql_shell_reading_stdin(const std::string& location);

// Runs test-authored SQL on the ledger.
void exec_sql(const std::string& location, const std::string& sql);

// Creates (or opens) the ledger at `path` with project_goals and
// project_todos; `with_routing_columns` false leaves out runner, provider
// and model, as on a ledger the agent has never opened.
void create_ledger(const std::string& path, bool with_routing_columns = true);

// Files an item. Columns not given take the defaults of a fresh open,
// unclaimed item (status "open", empty claim, created/updated now).
void insert_goal(const std::string& path, const Row& fields);
void insert_todo(const std::string& path, const Row& fields);

// Every column of the row with `id` (exact) in `table`; empty when absent.
Row read_row(const std::string& path, const std::string& table, const std::string& id);

// Convenience readers for one column of a Row.
std::string text_of(const Row& row, const std::string& column);  // "" for NULL
bool is_null(const Row& row, const std::string& column);
double real_of(const Row& row, const std::string& column);       // ints widened

}  // namespace e2e
