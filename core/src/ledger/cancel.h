// Asking a server to stop the statement a connection is running, under a
// deadline. libpq 17 sends the request without blocking (PQcancelStart and
// PQcancelPoll), and is used that way when the libpq loaded at run time has
// it; before 17 the request (PQcancel) blocks with no deadline of its own,
// so it goes out from a helper thread that the caller stops waiting for
// (see detached.h).
#pragma once

#include <libpq-fe.h>

#include <chrono>

namespace ledger {

// Sends the cancel request for `conn`'s running statement; true when the
// server took it before `deadline`. `conn` stays usable: its statement's
// answer (the cancel's effect) still comes on it.
bool cancel_until(PGconn* conn, std::chrono::steady_clock::time_point deadline);

}  // namespace ledger
