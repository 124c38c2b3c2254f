// Ledger files for end-to-end tests: a real SQLite database with the goals
// and todos tables as the podium application lays them out (the columns the
// agent reads and writes), plus helpers to file items and read rows back.
// Talks to SQLite directly so the tests do not depend on the code they test.
// Failures throw std::runtime_error: a broken fixture should stop the test.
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
