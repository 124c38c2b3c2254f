// The SQLite backend of the ledger: a connection that owns its sqlite3
// handle and keeps constant statements prepared for its lifetime.
#pragma once

#include <string>

#include "ledger/connection.h"

namespace ledger {

// Opens `path` with SQLITE_OPEN_* `flags`, exactly as given. A statement
// waits up to `busy_timeout_ms` for another process's lock.
DbResult<Connection> open_sqlite(const std::string& path, int flags, int busy_timeout_ms = 0);

}  // namespace ledger
