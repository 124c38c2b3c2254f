#include "role/store.h"

#include "util/text.h"

namespace role {
namespace {

using ledger::Connection;
using ledger::Statement;

constexpr std::string_view kCreateTables = R"(CREATE TABLE IF NOT EXISTS profiles (
    id         TEXT PRIMARY KEY,
    name       TEXT NOT NULL,
    identity   TEXT NOT NULL DEFAULT '',
    tags       TEXT NOT NULL DEFAULT '',
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS profile_overrides (
    profile_id TEXT NOT NULL,
    harness    TEXT NOT NULL,
    text       TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (profile_id, harness)
);
CREATE TABLE IF NOT EXISTS profile_skills (
    profile_id TEXT NOT NULL,
    skill_id   TEXT NOT NULL,
    PRIMARY KEY (profile_id, skill_id)
);
)";

// The same tables on a server: TEXT as text, REAL as double precision.
constexpr std::string_view kCreateServerTables = R"(CREATE TABLE IF NOT EXISTS profiles (
    id         text PRIMARY KEY,
    name       text NOT NULL,
    identity   text NOT NULL DEFAULT '',
    tags       text NOT NULL DEFAULT '',
    created_at double precision NOT NULL,
    updated_at double precision NOT NULL
);
CREATE TABLE IF NOT EXISTS profile_overrides (
    profile_id text NOT NULL,
    harness    text NOT NULL,
    text       text NOT NULL DEFAULT '',
    PRIMARY KEY (profile_id, harness)
);
CREATE TABLE IF NOT EXISTS profile_skills (
    profile_id text NOT NULL,
    skill_id   text NOT NULL,
    PRIMARY KEY (profile_id, skill_id)
);
)";

// How many of the three tables exist, in each dialect's catalogue.
constexpr std::string_view kCountTables =
    "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
    "('profiles','profile_overrides','profile_skills')";
constexpr std::string_view kCountServerTables =
    "SELECT (to_regclass('profiles') IS NOT NULL)::int + "
    "(to_regclass('profile_overrides') IS NOT NULL)::int + "
    "(to_regclass('profile_skills') IS NOT NULL)::int";

RoleError database_error(const ledger::DbError& err) {
  return RoleError{RoleError::Kind::Database, err.message};
}

// Steps `stmt` through all its rows, handing each to `read_row`.
template <class ReadRow>
std::expected<void, RoleError> for_each_row(Statement& stmt, ReadRow read_row) {
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return std::unexpected(database_error(has_row.error()));
    if (!*has_row) return {};
    read_row(stmt);
  }
}

// Runs a one-parameter query keyed by a role id.
template <class ReadRow>
std::expected<void, RoleError> query_for_role(Connection& db, std::string_view sql,
                                              const std::string& role_id, ReadRow read_row) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(database_error(stmt.error()));
  if (auto st = stmt->bind_text(1, role_id); !st) {
    return std::unexpected(database_error(st.error()));
  }
  return for_each_row(*stmt, read_row);
}

}  // namespace

std::string RoleError::message() const {
  switch (kind) {
    case Kind::Database:
      return "sqlite error: " + detail;
    case Kind::NotFound:
      return "no role matching '" + detail + "' — `kestrel role list` shows the library";
    case Kind::Ambiguous:
      return "'" + detail + "' matches more than one role; use the full id";
  }
  return detail;
}

std::expected<bool, RoleError> ensure_schema(Connection& db) {
  const bool server = db.dialect() == ledger::Dialect::Postgres;
  auto count = db.prepare(server ? kCountServerTables : kCountTables);
  if (!count) return std::unexpected(database_error(count.error()));
  std::int64_t present = 0;
  if (auto st = for_each_row(*count, [&](const Statement& row) { present = row.column_int(0); });
      !st) {
    return std::unexpected(st.error());
  }
  // On a server DDL takes a lock every reader queues behind, so it runs
  // only when a table is really missing.
  if (server && present == 3) return false;
  if (auto st = db.exec(server ? kCreateServerTables : kCreateTables); !st) {
    return std::unexpected(database_error(st.error()));
  }
  return present < 3;
}

std::expected<std::vector<Role>, RoleError> list_all(Connection& db) {
  if (auto created = ensure_schema(db); !created) return std::unexpected(created.error());

  std::vector<Role> roles;
  {
    auto stmt =
        db.prepare("SELECT id, name, identity, tags, created_at, updated_at FROM profiles ORDER BY id");
    if (!stmt) return std::unexpected(database_error(stmt.error()));
    auto read = for_each_row(*stmt, [&](const Statement& row) {
      Role role;
      role.id = row.column_text(0);
      role.name = row.column_text(1);
      role.identity = row.column_text(2);
      role.tags = row.column_text(3);
      role.created_at = row.column_real(4);
      role.updated_at = row.column_real(5);
      roles.push_back(std::move(role));
    });
    if (!read) return std::unexpected(read.error());
  }

  for (Role& role : roles) {
    auto overrides = query_for_role(
        db, "SELECT harness, text FROM profile_overrides WHERE profile_id = ?1 ORDER BY harness",
        role.id, [&](const Statement& row) {
          role.overrides.emplace_back(row.column_text(0), row.column_text(1));
        });
    if (!overrides) return std::unexpected(overrides.error());
    auto skills = query_for_role(
        db, "SELECT skill_id FROM profile_skills WHERE profile_id = ?1 ORDER BY skill_id", role.id,
        [&](const Statement& row) { role.skills.push_back(row.column_text(0)); });
    if (!skills) return std::unexpected(skills.error());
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
