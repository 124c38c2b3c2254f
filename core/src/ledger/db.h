// Where the ledger is and how it is opened. The ledger's tables belong to
// `kestrel init` and the podium application (or, on a server, to the
// operator who loaded the layout); this program only opens an existing
// ledger under a fixed discipline (bounded lock waits, write-ahead logging
// on a file) and makes sure the goals table has the routing columns.
//
// A location beginning with postgresql:// or postgres:// is a server
// connection URI; another that looks like a URI ("word://", in any case,
// after trimming) is refused; anything else is a file path.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/connection.h"

namespace ledger {

// The error of the location rule.
struct LedgerError {
  std::string message;
};

// How long a statement waits for another process's lock before failing.
inline constexpr int kBusyTimeoutMs = 5000;
// How long one statement on a ledger server may take, connecting and lock
// waits included,
// unless $KESTREL_LEDGER_TIMEOUT says otherwise.
inline constexpr int kStatementDeadlineS = 10;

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

// The same for an explicit location: a server URI, or a path that must
// name an existing regular file. A path is always a file name, never an
// SQLite "file:" URI, so the file checked is the file opened.
std::expected<Connection, std::string> open_ledger_at(const std::string& location);

// The location as messages show it (a server URI as libpq reads it,
// without its secrets).
std::string shown_location(const std::string& location);

// Adds whichever routing columns (runner, provider, model) project_goals
// lacks. A missing table is left alone, as is a column another node added
// at the same moment; any other failure (a lock held too long, a read-only
// ledger) is returned with the database's own text.
Status ensure_routing_columns(Connection& db);

// The refusal of a node name longer than a column that stores it holds (a
// varchar(n) on a server: claimed_by_node, shipped_by), checked before a
// claim so that no close is refused for it after the engine has run.
// Nothing when it fits.
std::optional<std::string> node_name_refusal(const Connection& db, std::string_view node);

}  // namespace ledger
