/*
 * Implements how a Statement handle lets go of its backend, how Connection's prepare calls refuse
 * once the connection is closed, and the CREATE TABLE text builder. A handle either owns its
 * backend and deletes it, or borrows one the connection keeps prepared and only resets it. A move
 * hands the pointer over and nulls the source, so exactly one handle lets go of it. prepare and
 * prepare_cached return the closed-connection error when no backend is set.
 */
#include "ledger/connection.h"

#include <algorithm>
#include <utility>

namespace ledger {
namespace {

DbError closed_error() { return DbError{"the database connection is closed"}; }

}  // namespace

Statement::~Statement() { release(); }

// The source is left with a null backend, so its destructor's release() does nothing.
Statement::Statement(Statement&& other) noexcept
    : backend_(std::exchange(other.backend_, nullptr)), owned_(other.owned_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Lets go of this handle's current backend first, so an owned one is deleted and a borrowed
    // one reset before being overwritten.
    release();
    backend_ = std::exchange(other.backend_, nullptr);
    owned_ = other.owned_;
  }
  return *this;
}

void Statement::release() {
  if (backend_ == nullptr) return;
  if (owned_) {
    delete backend_;
  } else {
    backend_->reset();
  }
  backend_ = nullptr;
}

std::string create_tables_sql(std::span<const TableDef> tables, std::string_view text_type,
                              std::string_view real_type) {
  std::string sql;
  for (const TableDef& table : tables) {
    std::size_t width = 0;
    for (const ColumnDef& column : table.columns) width = std::max(width, column.name.size());
    sql += "CREATE TABLE IF NOT EXISTS " + std::string(table.name) + " (\n";
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      const ColumnDef& column = table.columns[i];
      // Pads every name to one column past the longest: with width 8, "id" gets 8 + 1 - 2 = 7
      // spaces, so the types line up.
      sql += "    " + std::string(column.name) + std::string(width + 1 - column.name.size(), ' ');
      sql += column.kind == ColumnKind::Text ? text_type : real_type;
      if (!column.constraints.empty()) sql += " " + std::string(column.constraints);
      // Every column but the last ends with a comma, and the last one does too when a PRIMARY KEY
      // line follows.
      sql += i + 1 < table.columns.size() || !table.primary_key.empty() ? ",\n" : "\n";
    }
    if (!table.primary_key.empty()) sql += "    PRIMARY KEY (" + std::string(table.primary_key) + ")\n";
    sql += ");\n";
  }
  return sql;
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  if (!backend_) return std::unexpected(closed_error());
  return backend_->prepare(sql);
}

DbResult<Statement> Connection::prepare_cached(std::string_view sql) {
  if (!backend_) return std::unexpected(closed_error());
  return backend_->prepare_cached(sql);
}

}  // namespace ledger
