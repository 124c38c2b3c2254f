#include "role/store.h"

#include "util/text.h"

namespace role {
namespace {

using ledger::Connection;

using ledger::ColumnDef;
using ledger::ColumnKind;

// The role library's three tables, for every backend.
constexpr ColumnDef kProfileColumns[] = {
    {"id", ColumnKind::Text, "PRIMARY KEY"},
    {"name", ColumnKind::Text, "NOT NULL"},
    {"identity", ColumnKind::Text, "NOT NULL DEFAULT ''"},
    {"tags", ColumnKind::Text, "NOT NULL DEFAULT ''"},
    {"created_at", ColumnKind::Real, "NOT NULL"},
    {"updated_at", ColumnKind::Real, "NOT NULL"},
};
constexpr ColumnDef kOverrideColumns[] = {
    {"profile_id", ColumnKind::Text, "NOT NULL"},
    {"harness", ColumnKind::Text, "NOT NULL"},
    {"text", ColumnKind::Text, "NOT NULL DEFAULT ''"},
};
constexpr ColumnDef kSkillColumns[] = {
    {"profile_id", ColumnKind::Text, "NOT NULL"},
    {"skill_id", ColumnKind::Text, "NOT NULL"},
};
constexpr ledger::TableDef kRoleTables[] = {
    {"profiles", kProfileColumns, ""},
    {"profile_overrides", kOverrideColumns, "profile_id, harness"},
    {"profile_skills", kSkillColumns, "profile_id, skill_id"},
};

// The whole library in one statement, whatever its size: each role's row
// (kind 0) followed by its overrides (1) and its skills (2), by id and then
// by harness or skill, in byte order on every backend.
std::string library_query(const Connection& db) {
  const std::string bytes = " COLLATE " + std::string(db.byte_order_collation());
  return "SELECT 0 AS kind, id" + bytes + " AS owner, name" + bytes +
         " AS item, identity, tags, created_at, updated_at FROM profiles "
         "UNION ALL SELECT 1, profile_id" + bytes + ", harness" + bytes +
         ", text, NULL, NULL, NULL FROM profile_overrides "
         "UNION ALL SELECT 2, profile_id" + bytes + ", skill_id" + bytes +
         ", NULL, NULL, NULL, NULL FROM profile_skills "
         "ORDER BY owner, kind, item";
}

RoleError database_error(const Connection& db, const ledger::DbError& err) {
  return RoleError{RoleError::Kind::Database, err.message, std::string(db.database_name())};
}

}  // namespace

std::string RoleError::message() const {
  switch (kind) {
    case Kind::Database:
      return database + " error: " + detail;
    case Kind::NotFound:
      return "no role matching '" + detail + "' — `kestrel role list` shows the library";
    case Kind::Ambiguous:
      return "'" + detail + "' matches more than one role; use the full id";
  }
  return detail;
}

std::expected<bool, RoleError> ensure_schema(Connection& db) {
  auto created = db.create_missing_tables(kRoleTables);
  if (!created) return std::unexpected(database_error(db, created.error()));
  return *created;
}

std::expected<std::vector<Role>, RoleError> list_all(Connection& db) {
  if (auto created = ensure_schema(db); !created) return std::unexpected(created.error());

  auto stmt = db.prepare(library_query(db));
  if (!stmt) return std::unexpected(database_error(db, stmt.error()));
  std::vector<Role> roles;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(database_error(db, has_row.error()));
    if (!*has_row) break;
    const std::int64_t kind = stmt->column_int(0);
    std::string owner = stmt->column_text(1);
    if (kind == 0) {
      Role role;
      role.id = std::move(owner);
      role.name = stmt->column_text(2);
      role.identity = stmt->column_text(3);
      role.tags = stmt->column_text(4);
      role.created_at = stmt->column_real(5);
      role.updated_at = stmt->column_real(6);
      roles.push_back(std::move(role));
      continue;
    }
    // Overrides and skills follow their role's row; those of a role that
    // does not exist belong to nobody.
    if (roles.empty() || roles.back().id != owner) continue;
    if (kind == 1) {
      roles.back().overrides.emplace_back(stmt->column_text(2), stmt->column_text(3));
    } else {
      roles.back().skills.push_back(stmt->column_text(2));
    }
  }
  return roles;
}

std::expected<Role, RoleError> resolve(Connection& db, std::string_view reference) {
  auto roles = list_all(db);
  if (!roles) return std::unexpected(roles.error());

  const std::string wanted = util::to_lower(reference);
  for (Role& role : *roles) {
    if (util::lower_equals(role.id, wanted)) return std::move(role);
  }

  std::vector<Role*> matches;
  for (Role& role : *roles) {
    if (util::to_lower(role.id).starts_with(wanted)) matches.push_back(&role);
  }
  // Names are consulted only when no id starts with the reference, so a
  // prefix shared by two ids stays ambiguous even if it is also a name.
  if (matches.empty()) {
    for (Role& role : *roles) {
      if (util::ascii_iequals(role.name, reference)) matches.push_back(&role);
    }
  }
  if (matches.empty()) return std::unexpected(RoleError{RoleError::Kind::NotFound, std::string(reference)});
  if (matches.size() > 1) {
    return std::unexpected(RoleError{RoleError::Kind::Ambiguous, std::string(reference)});
  }
  return std::move(*matches.front());
}

std::string Role::resolved(std::optional<std::string_view> harness) const {
  std::string text(util::trim_end(identity));
  if (!harness) return text;
  for (const auto& [name, extra] : overrides) {
    if (!util::ascii_iequals(name, *harness)) continue;
    // Only the first match counts, even when it is blank.
    std::string_view trimmed = util::trim(extra);
    if (!trimmed.empty()) text += "\n\n" + std::string(trimmed);
    break;
  }
  return text;
}

}  // namespace role
