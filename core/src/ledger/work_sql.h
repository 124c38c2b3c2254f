// The statement texts of the work-item module, shared by its lookup and its
// claim protocol. Internal to the ledger library.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ledger/work.h"

namespace ledger {

WorkError ledger_error(std::string text);
// The same for a database error, keeping whether the connection was lost.
WorkError ledger_error(const DbError& error);

// A column that must hold text. NULL, other types and ill-formed UTF-8 are
// row errors (the error is their description), so every text that leaves
// this module is valid UTF-8.
std::expected<std::string, std::string> text_at(const Statement& row, int index);

namespace sql {

// Item columns of `kind` for the row whose id equals ?1 byte for byte.
std::string_view select_by_id(WorkItem::Kind kind);
// Item columns of `kind` for ids equal to ?1 or starting with it, ASCII
// case ignored, "%" and "_" in ?1 acting as wildcards and nothing as an
// escape character, in the SQL of `db`'s backend.
std::string select_by_prefix(WorkItem::Kind kind, const Connection& db);
// Item columns of `kind` and then a goal's note ('' for a todo) for the
// row whose id equals ?1, read as a write (Connection::settling_lock), for
// settling what a write whose answer was lost did.
std::string select_settled(WorkItem::Kind kind, const Connection& db);
inline constexpr int kSettledNoteColumn = 17;

}  // namespace sql
}  // namespace ledger
