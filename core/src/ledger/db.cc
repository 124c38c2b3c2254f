#include "ledger/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include "config/home.h"
#include "ledger/postgres.h"
#include "ledger/server_uri.h"
#include "ledger/sqlite.h"
#include "util/sys.h"
#include "util/text.h"

namespace ledger {

std::expected<std::string, LedgerError> ledger_path_from(
    const std::optional<std::string>& explicit_path,
    const std::optional<std::string>& fleet_home,
    const std::optional<std::string>& user_home) {
  if (explicit_path && !explicit_path->empty()) return *explicit_path;
  // Once a fleet home exists its ledger is the only one: falling back to the
  // legacy file would silently split the fleet's state in two.
  if (fleet_home) return util::path_join(*fleet_home, "ledger.db");
  if (user_home) {
    return util::path_join(util::path_join(util::path_join(*user_home, ".claude"), "podium-cache"),
                           "history.db");
  }
  return std::unexpected(LedgerError{
      "cannot resolve $HOME for the default ledger path; use open_ledger_at(path) instead"});
}

std::expected<std::string, LedgerError> default_ledger_path() {
  return ledger_path_from(util::env_nonempty("KESTREL_LEDGER"), config::home_base_live(),
                          util::env_raw("HOME"));
}

std::expected<Connection, std::string> open_ledger() {
  auto path = default_ledger_path();
  if (!path) return std::unexpected(path.error().message);
  return open_ledger_at(*path);
}

std::string shown_location(const std::string& location) {
  if (is_keyword_conninfo(location)) return "a key=value connection string";
  if (!is_server_uri(location)) return location;
  auto read = read_server_uri(location);
  return read ? read->shown : "an unreadable server URI";
}

namespace {

// $KESTREL_LEDGER_TIMEOUT: whole seconds a server gets to answer one
// statement.
std::expected<std::chrono::milliseconds, std::string> statement_deadline() {
  const auto text = util::env_nonempty("KESTREL_LEDGER_TIMEOUT");
  if (!text) return std::chrono::milliseconds(kStatementDeadlineS * 1000);
  unsigned seconds = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, seconds);
  if (ec != std::errc() || ptr != end || seconds < 1 || seconds > 3600) {
    return std::unexpected("KESTREL_LEDGER_TIMEOUT must be a whole number of seconds from 1 to "
                           "3600, got '" + util::controls_escaped(*text) + "'");
  }
  return std::chrono::milliseconds(seconds * 1000LL);
}

std::expected<Connection, std::string> open_server(const std::string& uri) {
  // A URI libpq reads differently from how it looks is refused before any
  // connection is tried: it could send a piece of a password to a name server.
  auto read = read_server_uri(uri);
  if (!read) return std::unexpected(read.error());
  auto deadline = statement_deadline();
  if (!deadline) return std::unexpected(deadline.error());
  auto db = open_postgres(uri, *deadline, kBusyTimeoutMs);
  if (!db) {
    return std::unexpected(
        (db.error().connection_lost ? "cannot reach the ledger server " : "cannot open the ledger on ") +
        read->shown + ": " + db.error().message);
  }
  if (auto st = ensure_routing_columns(*db); !st) {
    return std::unexpected("cannot open the ledger on " + read->shown +
                           ": checking the routing columns failed: " + st.error().message);
  }
  return std::move(*db);
}

std::expected<Connection, std::string> open_file(const std::string& path) {
  // SQLite would happily create an empty database here; the ledger's tables
  // come from `kestrel init`, so a missing file is the user's cue to run it.
  if (!util::is_regular_file(path)) {
    return std::unexpected("no ledger at " + path + " — run `kestrel init` first");
  }
  // SQLite reads a name beginning with "file:" as a URI wherever URIs are
  // enabled (by a flag or by how the library was built), which would open
  // some other file than the one just checked. "./" keeps it a file name.
  const std::string name = path.starts_with("file:") ? "./" + path : path;
  auto db = open_sqlite(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, kBusyTimeoutMs);
  if (!db) return std::unexpected(db.error().message);
  // WAL is a property of the file: this converts it for every other user
  // too, which is what lets readers proceed while one node writes.
  if (auto st = exec_waiting_out_locks(*db, "PRAGMA journal_mode = WAL;", kBusyTimeoutMs); !st) {
    return std::unexpected(st.error().message);
  }
  if (auto st = ensure_routing_columns(*db); !st) return std::unexpected(st.error().message);
  return std::move(*db);
}

constexpr std::array<std::string_view, 3> kRoutingColumns = {"runner", "provider", "model"};

}  // namespace

std::expected<Connection, std::string> open_ledger_at(const std::string& location) {
  if (is_server_uri(location)) return open_server(location);
  if (auto refusal = foreign_uri_refusal(location)) return std::unexpected(*refusal);
  return open_file(location);
}

Status ensure_routing_columns(Connection& db) {
  return db.add_text_columns("project_goals", kRoutingColumns);
}

}  // namespace ledger

namespace ledger {

std::optional<std::string> node_name_refusal(const Connection& db, std::string_view node) {
  // varchar(n) counts characters: every byte but a UTF-8 continuation byte.
  const auto characters = static_cast<std::size_t>(std::count_if(
      node.begin(), node.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  for (const std::string_view table : {"project_goals", "project_todos"}) {
    for (const std::string_view column : {"claimed_by_node", "shipped_by"}) {
      const auto limit = db.text_limit(table, column);
      if (!limit || characters <= *limit) continue;
      return "this node's name has " + std::to_string(characters) + " characters, but the ledger's " +
             std::string(table) + "." + std::string(column) + " holds at most " +
             std::to_string(*limit) + " — set KESTREL_NODE to a shorter name, or widen the column";
    }
  }
  return std::nullopt;
}

}  // namespace ledger
