// The PostgreSQL backend of the ledger, for a fleet whose nodes live on
// several machines: one server that every node reaches, through libpq.
//
// Statements keep the SQLite spelling of positional parameters (?1..?N);
// the backend rewrites them to $1..$N and sends every value as text, with
// its length and no declared type, so the server infers each parameter's
// type from where it is used and a site may pick its own numeric, text and
// time column types (each parameter is used in one place, so it is never
// inferred as two types at once).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "ledger/connection.h"

namespace ledger {

// Whether a ledger location names a server rather than a file.
bool is_server_uri(std::string_view location);

// Connects with libpq's own reading of the URI (host, port, dbname, user,
// sslmode, host=/socket/dir, passwords from the URI, PGPASSWORD or
// ~/.pgpass), giving up after `connect_timeout_s`. Every statement gets
// `statement_deadline` for its answer, lock waits included; past it, it is
// cancelled and the connection counts as lost. A batch (Connection::exec)
// waits at most `lock_timeout_ms` for a lock. The error text never holds a
// password libpq read from the URI (see server_uri.h for the URI as
// messages show it).
DbResult<Connection> open_postgres(const std::string& uri, int connect_timeout_s,
                                   std::chrono::milliseconds statement_deadline,
                                   int lock_timeout_ms);

// "?7" -> "$7" outside quoted text and identifiers.
std::string dollar_parameters(std::string_view sql);

}  // namespace ledger
