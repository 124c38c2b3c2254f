// Work items: the goals and todos of the ledger, how a typed reference finds
// one, and the claim / release / completion protocol that lets many nodes
// share them.
//
// Every write is one auto-committed compare-and-set UPDATE whose WHERE
// clause encodes the allowed transition; the changed-row count decides
// success and a read-only look at the row then explains a miss. Once a
// reference has been resolved, every later statement addresses exactly that
// stored id in the table it was found in, so a row whose id differs only in
// letter case is never touched by accident.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ledger/connection.h"

namespace ledger {

// One row of project_goals or project_todos. A plain value: it does not stay
// connected to its row.
struct WorkItem {
  enum class Kind { Goal, Todo };

  std::string id;
  std::string project_key;
  std::string text;
  std::string status;
  std::optional<std::string> acceptance_criteria;  // always absent for todos
  std::string origin_host;
  std::string target_host;  // goals only; empty for todos
  std::string runner;       // goals only
  std::string claimed_by_node;  // empty when unclaimed
  std::optional<std::string> claimed_session;
  std::string claimed_at;
  std::string shipped_by;
  std::optional<std::string> shipped_at;
  double created_at = 0.0;  // epoch seconds
  double updated_at = 0.0;
  std::string provider;  // goals only
  std::string model;     // goals only
  Kind kind = Kind::Goal;

  // The short reference users see: the first 8 ASCII letters/digits of id.
  std::string short_ref() const;

  // Whether the status still allows a completion: a goal "open" or
  // "in_progress", a todo "open".
  bool has_work_left() const;
  // Whether the item is finished: "met" (goals) or "done" (todos).
  bool is_closed() const;
};

// Who works an item. An empty session is stored as NULL by a claim.
struct Identity {
  std::string node;
  std::string session;
};

// The error of every work-item operation; message() is what the user sees,
// with ledger text raw: a terminal escapes it where it shows it.
struct WorkError {
  struct Ambiguous {
    std::string id;  // as typed
    std::size_t count = 0;
    std::string refs;  // the matches' first 8 bytes, joined with ", "
  };
  struct NotFound {
    std::string id;
  };
  struct AlreadyClaimed {
    std::string id;
    std::string node;  // the holder at the time of the check
  };
  struct NotClaimable {
    std::string id;
    std::string status;
    std::string launched_session;
  };
  struct InvalidTransition {
    std::string id;
    std::string from;
    std::string to;
  };
  struct Ledger {
    std::string error;  // the database's text
    // No answer came (DbError::connection_lost): the next statement
    // connects again, so trying again may succeed.
    bool connection_lost = false;
    // The server's SQLSTATE when it refused the statement; empty when it
    // gave none (a lost connection, most SQLite errors; a SQLite lock that
    // outlasted the busy timeout carries "55P03").
    std::string sqlstate = {};
    // A write whose answer was lost, whose effect could not be settled
    // either way: it may still commit later. Never read as "not taken".
    bool outcome_unknown = false;
    // The row was read after every earlier write of this connection whose
    // answer was lost had been made sure to have ended: whatever this
    // error says about the write is final, for earlier attempts too.
    bool settled = false;
  };
  struct ClockFormat {
    std::string error;
  };

  std::variant<Ambiguous, NotFound, AlreadyClaimed, NotClaimable, InvalidTransition, Ledger,
               ClockFormat>
      cause;

  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&cause);
  }
  template <class Case>
  bool is() const {
    return std::holds_alternative<Case>(cause);
  }

  std::string message() const;
  bool connection_lost() const {
    const auto* ledger = as<Ledger>();
    return ledger != nullptr && ledger->connection_lost;
  }
  // Whether the same statement may succeed if tried again soon: a lost
  // connection, or a server refusal of a passing kind (connection class 08,
  // serialization failure, deadlock, lock or statement timeout, operator
  // intervention, a read-only server after a failover, insufficient
  // resources (class 53: disk full, out of memory, too many connections),
  // a system error (class 58: I/O)). Anything else (constraints, data,
  // privileges, a missing column) is final.
  bool transient() const;
  bool outcome_unknown() const {
    const auto* ledger = as<Ledger>();
    return ledger != nullptr && ledger->outcome_unknown;
  }
  bool settled() const {
    const auto* ledger = as<Ledger>();
    return ledger != nullptr && ledger->settled;
  }
};

template <class T>
using WorkResult = std::expected<T, WorkError>;

// ---- Lookup ----------------------------------------------------------------

// Finds the item of one kind that `typed` designates: an exact id (ASCII
// case ignored) wins over prefix matches; otherwise a single prefix match.
// "%" and "_" in `typed` act as LIKE wildcards. Two or more matches without
// an exact one are Ambiguous.
WorkResult<std::optional<WorkItem>> get_item_of_kind(Connection& db, WorkItem::Kind kind,
                                                     std::string_view typed);

// Goals first; todos only when no goal matches.
WorkResult<std::optional<WorkItem>> get_item(Connection& db, std::string_view typed);

// The stored id and the table of the item `typed` designates.
struct ItemRef {
  std::string id;
  WorkItem::Kind kind = WorkItem::Kind::Goal;
};
WorkResult<ItemRef> resolve_ref(Connection& db, std::string_view typed);
inline ItemRef ref_of(const WorkItem& item) { return ItemRef{item.id, item.kind}; }

// The stored id (full length, stored letter case); NotFound when nothing
// matches.
WorkResult<std::string> canonical_id(Connection& db, std::string_view typed);

// The row whose id equals `full_id` byte for byte, in the table of `kind`.
WorkResult<std::optional<WorkItem>> get_item_by_id(Connection& db, WorkItem::Kind kind,
                                                   std::string_view full_id);

// The column lists every item query selects, in WorkItem field order.
extern const std::string_view kGoalColumns;
extern const std::string_view kTodoColumns;

// Reads the current row of a statement that selected the column list of
// `kind`. The error is a row error (NULL or non-text where text is needed).
std::expected<WorkItem, std::string> map_item(const Statement& row, WorkItem::Kind kind);

// Lenient time read: integer and real as epoch seconds, text as RFC 3339
// with offset; anything else (NULL, blob, unparsable text) is 0.0.
double read_epoch(const Statement& row, int column);

// Strict RFC 3339 date-time with a mandatory "Z" or ±hh:mm offset and
// optional fraction; seconds since the epoch, or nullopt.
std::optional<double> parse_rfc3339(std::string_view text);

// ---- Project directory -----------------------------------------------------

// Decodes a project key (a path whose separators were flattened into "-")
// back into a directory, preferring existing directories.
std::string project_dir(std::string_view project_key);

// Rebuilds path components from `tokens` below `base`, trying shorter
// component names first and the separators "-", ".", "_", " " in that
// order; at most 6 tokens per component; "." and ".." are never used as a
// component. Absent when no complete existing path is found.
std::optional<std::string> resolve_toks(const std::string& base,
                                        std::span<const std::string> tokens);

// ---- Claim, release, completion --------------------------------------------

// One clock reading in the two forms the ledger stores.
struct Instant {
  double epoch = 0.0;  // seconds since 1970-01-01 UTC
  std::string stamp;   // "YYYY-MM-DDThh:mm:ss.mmmZ"
};
WorkResult<Instant> now_pair();
// The same for a given clock value (whole seconds since the epoch, possibly
// negative, plus 0..999'999'999 nanoseconds); ClockFormat outside the
// years 0..9999, which the stamp's four digits cannot hold.
WorkResult<Instant> instant_at(std::int64_t seconds, std::uint32_t nanoseconds);

// When the connection is lost after one of the three writes below was sent
// and before its answer came, the write may or may not have taken effect.
// They never guess and never send it again: they read the row on a new
// connection, and when it shows the write took effect (this node's claim,
// no claim, the item closed by this completion) they answer as if the
// answer had come. Otherwise, or when the row cannot be read either, the
// error is the lost connection's (connection_lost() is true).

// Claims an open, unclaimed (and, for goals, unlaunched) item for `who`.
// Returns the item as stored afterwards.
WorkResult<WorkItem> claim(Connection& db, std::string_view typed, const Identity& who);

// The same three operations for an item already looked up: they skip the
// lookup and address exactly `ref`, so a todo whose full id is also a
// prefix of some goal's id (goals are searched first) is still the item
// written.
WorkResult<WorkItem> claim(Connection& db, const ItemRef& ref, const Identity& who);
WorkResult<WorkItem> release(Connection& db, const ItemRef& ref, std::string_view node);
WorkResult<WorkItem> complete(Connection& db, const ItemRef& ref, std::string_view node,
                              std::string_view note);

// Hands back a claim held by `node`. An unclaimed item is returned
// unchanged; one held by another node gives AlreadyClaimed.
WorkResult<WorkItem> release(Connection& db, std::string_view typed, std::string_view node);

// Closes an item (goal -> met, todo -> done) with evidence. An unclaimed
// item is completed directly; one claimed by another node is refused.
WorkResult<WorkItem> complete(Connection& db, std::string_view typed, std::string_view node,
                              std::string_view note);

// The evidence the ledger keeps for a closed item, read back when a
// completion finds the item already closed: a goal's assessment note, absent
// when NULL or empty. Todos keep no evidence, so theirs is always absent.
// NotFound when the row is gone.
WorkResult<std::optional<std::string>> stored_evidence(Connection& db, const ItemRef& ref);

// Read-only explanations of a compare-and-set that changed nothing.
WorkError diagnose_claim_miss(Connection& db, WorkItem::Kind kind, std::string_view full_id);
WorkError diagnose_complete_miss(Connection& db, WorkItem::Kind kind, std::string_view full_id);

}  // namespace ledger
