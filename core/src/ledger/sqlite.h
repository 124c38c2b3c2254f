// The SQLite backend of the ledger: a connection that owns its sqlite3
// handle and keeps constant statements prepared for its lifetime.
#pragma once

#include <string>

#include "ledger/connection.h"

namespace ledger {

// Opens `path` with SQLITE_OPEN_* `flags`, exactly as given. A statement
// waits up to `busy_timeout_ms` for another process's lock.
DbResult<Connection> open_sqlite(const std::string& path, int flags, int busy_timeout_ms = 0);

// Runs one idempotent statement that reads and then takes the write lock (a
// journal-mode change, ALTER TABLE). When waiting for that lock could
// deadlock with another reader, SQLite answers "database is locked" at once
// instead of waiting; many nodes opening one file together meet exactly
// that, so the statement is tried again until `patience_ms` has passed.
Status exec_waiting_out_locks(Connection& db, std::string_view sql, int patience_ms);

}  // namespace ledger
