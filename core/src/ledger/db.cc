#include "ledger/db.h"

#include <sqlite3.h>

#include "config/home.h"
#include "util/sys.h"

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

std::expected<Connection, std::string> open_ledger_at(const std::string& path) {
  // SQLite would happily create an empty database here; the ledger's tables
  // come from `kestrel init`, so a missing file is the user's cue to run it.
  if (!util::is_regular_file(path)) {
    return std::unexpected("no ledger at " + path + " — run `kestrel init` first");
  }
  auto db = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                       SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected(db.error().message);
  if (auto st = db->set_busy_timeout(kBusyTimeoutMs); !st) return std::unexpected(st.error().message);
  // WAL is a property of the file: this converts it for every other user
  // too, which is what lets readers proceed while one node writes.
  if (auto st = db->exec("PRAGMA journal_mode = WAL;"); !st) {
    return std::unexpected(st.error().message);
  }
  ensure_runner_column(*db);
  ensure_agent_columns(*db);
  return std::move(*db);
}

// After the first run these fail with "duplicate column name"; that is the
// normal case, so the errors are dropped without a trace.
void ensure_runner_column(Connection& db) {
  (void)db.exec("ALTER TABLE project_goals ADD COLUMN runner TEXT NOT NULL DEFAULT '';");
}

void ensure_agent_columns(Connection& db) {
  // Separate statements: a ledger that already has provider still gets model.
  (void)db.exec("ALTER TABLE project_goals ADD COLUMN provider TEXT NOT NULL DEFAULT '';");
  (void)db.exec("ALTER TABLE project_goals ADD COLUMN model TEXT NOT NULL DEFAULT '';");
}

}  // namespace ledger
