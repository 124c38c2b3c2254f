// Where the ledger is and how it is opened. The ledger's tables belong to
// `kestrel init` and the podium application; this program only opens an
// existing file under a fixed discipline (bounded lock waits, write-ahead
// logging) and makes sure the goals table has the routing columns.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "ledger/sqlite.h"

namespace ledger {

// The error of the location rule.
struct LedgerError {
  std::string message;
};

// How long a statement waits for another process's lock before failing.
inline constexpr int kBusyTimeoutMs = 5000;

// The pure location rule: a non-empty explicit path wins unchanged; else
// ⟨fleet home⟩/ledger.db (existing or not); else the legacy podium cache
// under the user's home; else LedgerError.
std::expected<std::string, LedgerError> ledger_path_from(
    const std::optional<std::string>& explicit_path,
    const std::optional<std::string>& fleet_home,
    const std::optional<std::string>& user_home);

// ledger_path_from applied to $KESTREL_LEDGER, the live fleet home and $HOME.
std::expected<std::string, LedgerError> default_ledger_path();

// Opens the ledger at default_ledger_path(). The error is the text shown
// to the user.
std::expected<Connection, std::string> open_ledger();

// The same for an explicit path, which must be an existing regular file.
std::expected<Connection, std::string> open_ledger_at(const std::string& path);

// Add the routing columns to project_goals. Both never fail: a column that
// already exists (the normal case after the first run) or a missing table
// is silently ignored.
void ensure_runner_column(Connection& db);
void ensure_agent_columns(Connection& db);

}  // namespace ledger
