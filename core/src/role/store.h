// The role library: reusable standing instructions for agents, stored in
// the ledger database and maintained by `kestrel role`. This program only
// reads it (creating the empty tables when they are missing).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/connection.h"

namespace role {

struct Role {
  std::string id;
  std::string name;
  std::string identity;
  std::string tags;
  std::vector<std::pair<std::string, std::string>> overrides;  // (harness, text), by harness
  std::vector<std::string> skills;                             // ordered
  double created_at = 0.0;
  double updated_at = 0.0;

  // The role's text for `harness`: the identity without trailing
  // whitespace, plus a blank line and the first override whose harness
  // matches ignoring ASCII case, when that override is not blank.
  std::string resolved(std::optional<std::string_view> harness) const;
};

struct RoleError {
  enum class Kind {
    Database,   // detail: the database's error text
    NotFound,   // detail: the reference as passed
    Ambiguous,  // detail: the reference as passed
  };
  Kind kind;
  std::string detail;
  // Database kind: the database's own name ("sqlite", "postgresql"), which
  // leads the message.
  std::string database = {};

  std::string message() const;
};

// Creates the three role tables when missing; true when any was missing.
// On a server whose tables are all there this costs no statement: the
// connection already looked at the catalogue when it opened.
std::expected<bool, RoleError> ensure_schema(ledger::Connection& db);

// Every role with its overrides and skills, ordered by id, overrides by
// harness and skills by id, each in byte order whatever the database's
// collation. One statement, whatever the library's size.
std::expected<std::vector<Role>, RoleError> list_all(ledger::Connection& db);

// Exact id (case-insensitive), else a unique id prefix, else a unique name
// (ASCII case ignored).
std::expected<Role, RoleError> resolve(ledger::Connection& db, std::string_view reference);

}  // namespace role
