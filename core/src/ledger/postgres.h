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
#include <utility>
#include <vector>

#include "ledger/connection.h"

namespace ledger {

// Whether a ledger location names a server rather than a file.
bool is_server_uri(std::string_view location);

// The keyword/value list libpq gets for `uri`, in order (libpq reads them
// in order and the last value wins): our network defaults (keepalives, a
// TCP user timeout of the statement deadline), then the URI, whose own
// values override them, then settings every connection needs.
using ConnectionOptions = std::vector<std::pair<std::string, std::string>>;
ConnectionOptions connection_options(const std::string& uri,
                                     std::chrono::milliseconds statement_deadline);

// Connects with libpq's own reading of the URI (host, port, dbname, user,
// sslmode, host=/socket/dir, passwords from the URI, PGPASSWORD or
// ~/.pgpass). Every statement gets `statement_deadline` for connecting (when
// it must), sending and its answer, lock waits included; past it, it is
// cancelled (the cancel and the statement's late answer get at most 5 s
// more, never more than the deadline) and the connection counts as lost. A batch (Connection::exec)
// waits at most `lock_timeout_ms` for a lock. The error text never holds a
// password libpq read from the URI (see server_uri.h for the URI as
// messages show it).
DbResult<Connection> open_postgres(const std::string& uri,
                                   std::chrono::milliseconds statement_deadline,
                                   int lock_timeout_ms);

// "?7" -> "$7" outside quoted text and identifiers.
std::string dollar_parameters(std::string_view sql);

}  // namespace ledger
