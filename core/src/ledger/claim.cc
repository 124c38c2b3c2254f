// The claim / release / completion protocol: one compare-and-set UPDATE per
// operation, decided by its changed-row count, explained on a miss by a
// read-only look at the row.
//
// The statements compare `id = ?` exactly against the stored id that the
// lookup returned, and run only on the table the item was found in: a
// case-insensitive comparison here would also hit a second row whose id
// differs only in letter case, so one claim could take two items.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <variant>

#include "ledger/work.h"
#include "ledger/work_sql.h"

namespace ledger {
namespace {

using Kind = WorkItem::Kind;

// Each parameter appears in exactly one place. A server infers an untyped
// parameter's type from where it is used; one parameter used for two
// columns of different types (a numeric updated_at beside a real
// last_assessed_at) would be inferred as both and every statement would
// fail. The values are the same, just sent once per use.
constexpr std::string_view kClaimGoal =
    "UPDATE project_goals SET claimed_by_node = ?1, claimed_session = ?2, claimed_at = ?3, "
    "updated_at = ?4 WHERE id = ?5 AND status = 'open' AND "
    "COALESCE(launched_session_id, '') = '' AND claimed_by_node = ''";
constexpr std::string_view kClaimTodo =
    "UPDATE project_todos SET claimed_by_node = ?1, claimed_session = ?2, claimed_at = ?3, "
    "updated_at = ?4 WHERE id = ?5 AND status = 'open' AND claimed_by_node = ''";

// Only an item still open is handed back: a closed item keeps its claim
// (it names who closed it), even when the engine closed it itself while
// the run was deciding to release.
constexpr std::string_view kReleaseGoal =
    "UPDATE project_goals SET claimed_by_node = '', claimed_session = NULL, claimed_at = '', "
    "updated_at = ?1 WHERE id = ?2 AND claimed_by_node = ?3 AND status IN ('open', 'in_progress')";
constexpr std::string_view kReleaseTodo =
    "UPDATE project_todos SET claimed_by_node = '', claimed_session = NULL, claimed_at = '', "
    "updated_at = ?1 WHERE id = ?2 AND claimed_by_node = ?3 AND status = 'open'";

// Parameters: note, last assessed (epoch), shipped by (node), shipped at
// (stamp), updated (epoch), claimer if unclaimed (node), claimed at if
// unclaimed (stamp), id, holder allowed (node), done (1).
constexpr std::string_view kCompleteGoal =
    "UPDATE project_goals SET status = 'met', done = ?10, assessment_note = ?1, "
    "last_assessed_at = ?2, shipped_by = ?3, shipped_at = ?4, updated_at = ?5, "
    "claimed_by_node = CASE WHEN claimed_by_node = '' THEN ?6 ELSE claimed_by_node END, "
    "claimed_at = CASE WHEN claimed_at = '' THEN ?7 ELSE claimed_at END "
    "WHERE id = ?8 AND status IN ('open', 'in_progress') AND claimed_by_node IN ('', ?9)";
// Parameters: completed (epoch), updated (epoch), shipped by (node),
// shipped at (stamp), claimer if unclaimed (node), claimed at if unclaimed
// (stamp), id, holder allowed (node).
constexpr std::string_view kCompleteTodo =
    "UPDATE project_todos SET status = 'done', completed_at = ?1, updated_at = ?2, "
    "shipped_by = ?3, shipped_at = ?4, "
    "claimed_by_node = CASE WHEN claimed_by_node = '' THEN ?5 ELSE claimed_by_node END, "
    "claimed_at = CASE WHEN claimed_at = '' THEN ?6 ELSE claimed_at END "
    "WHERE id = ?7 AND status = 'open' AND claimed_by_node IN ('', ?8)";

constexpr std::string_view kClaimStateGoal =
    "SELECT status, COALESCE(launched_session_id, ''), claimed_by_node FROM project_goals "
    "WHERE id = ?1";
constexpr std::string_view kClaimStateTodo =
    "SELECT status, '', claimed_by_node FROM project_todos WHERE id = ?1";

constexpr std::string_view kGoalEvidence =
    "SELECT COALESCE(assessment_note, '') FROM project_goals WHERE id = ?1";

// One positional parameter value.
using Param = std::variant<std::monostate, std::string_view, double, std::int64_t>;

// Runs one auto-committed UPDATE and gives the number of rows it changed,
// or the database's error as it came (whether it was sent, whether it may
// still be running). The statement is reset before returning, so no
// transaction outlives it.
std::expected<int, DbError> execute(Connection& db, std::string_view sql,
                                    std::initializer_list<Param> params) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  int index = 1;
  for (const Param& param : params) {
    Status st;
    if (std::holds_alternative<std::string_view>(param)) {
      st = stmt->bind_text(index, std::get<std::string_view>(param));
    } else if (std::holds_alternative<double>(param)) {
      st = stmt->bind_real(index, std::get<double>(param));
    } else if (std::holds_alternative<std::int64_t>(param)) {
      st = stmt->bind_int(index, std::get<std::int64_t>(param));
    } else {
      st = stmt->bind_null(index);
    }
    if (!st) return std::unexpected(st.error());
    ++index;
  }
  if (auto st = stmt->run(); !st) return std::unexpected(st.error());
  return db.changes();
}

// The item as stored after a write that changed it.
WorkResult<WorkItem> read_back(Connection& db, const ItemRef& ref) {
  auto item = get_item_by_id(db, ref.kind, ref.id);
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::unexpected(WorkError{WorkError::NotFound{ref.id}});
  return std::move(**item);
}

// A lost write's error once the row was read after every unanswered
// statement had ended: what it says is final (see WorkError::Ledger).
WorkError settled_error(const DbError& lost) {
  WorkError err = ledger_error(lost);
  std::get<WorkError::Ledger>(err.cause).settled = true;
  return err;
}

// A write whose answer was lost and whose effect could not be settled.
WorkError unknown_outcome(const DbError& lost, std::string_view what, std::string_view why) {
  WorkError err = ledger_error(lost);
  auto& ledger = std::get<WorkError::Ledger>(err.cause);
  ledger.error = "the answer to the " + std::string(what) + " was lost (" + lost.message +
                 ") and whether it took effect cannot be told: " + std::string(why);
  ledger.outcome_unknown = true;
  return err;
}

// What became of a write whose answer was lost, read from the row. The
// statement may still be running on the server (waiting for a row lock,
// say) and commit after the look, so it is ended first; and the look is
// itself a write the way the server counts them, so that on a primary
// with a synchronous standby its commit waits for the standby like the
// lost write's did: a row seen that way survives a failover. When either
// step fails the write's effect is unknown (outcome_unknown), never "not
// taken". The item is the row as stored, with the note of a goal.
struct Settled {
  WorkItem item;
  std::string note;
};
WorkResult<Settled> settle(Connection& db, const ItemRef& ref, const DbError& lost,
                           std::string_view what) {
  // Even when this attempt's statement is known to have ended, an earlier
  // attempt's may still be waiting on the server: each is ended first.
  if (auto st = db.end_unanswered(); !st) {
    return std::unexpected(unknown_outcome(lost, what, st.error().message));
  }
  auto stmt = db.prepare(sql::select_settled(ref.kind, db));
  if (!stmt) return std::unexpected(unknown_outcome(lost, what, stmt.error().message));
  if (auto st = stmt->bind_text(1, ref.id); !st) {
    return std::unexpected(unknown_outcome(lost, what, st.error().message));
  }
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(unknown_outcome(lost, what, has_row.error().message));
  if (!*has_row) return std::unexpected(WorkError{WorkError::NotFound{ref.id}});
  auto item = map_item(*stmt, ref.kind);
  if (!item) return std::unexpected(ledger_error(item.error()));
  auto note = text_at(*stmt, sql::kSettledNoteColumn);
  if (!note) return std::unexpected(ledger_error(note.error()));
  // The statement ran to its end (its result is complete), so the read's
  // transaction has committed: what it saw is durable.
  auto done = stmt->step();
  if (!done) return std::unexpected(unknown_outcome(lost, what, done.error().message));
  return Settled{std::move(*item), std::move(*note)};
}

// A completion whose answer was lost. The item closed by this node is not
// proof enough: the engine may have closed it from here before (its brief
// asks it to). A goal keeps the note, so the note tells whose close it
// was; a todo keeps none, and either way the ledger holds no evidence for
// it. A close by someone else comes back as the miss it would have been.
WorkResult<WorkItem> resolve_lost_completion(Connection& db, const ItemRef& ref,
                                             std::string_view node, std::string_view note,
                                             const DbError& lost) {
  auto settled = settle(db, ref, lost, "completion");
  if (!settled) return std::unexpected(settled.error());
  WorkItem& item = settled->item;
  if (!item.is_closed()) return std::unexpected(settled_error(lost));
  if (item.shipped_by == node &&
      (ref.kind == Kind::Todo || settled->note == db.stored_text(note))) {
    return std::move(item);
  }
  return std::unexpected(WorkError{WorkError::InvalidTransition{
      ref.id, item.status, ref.kind == Kind::Goal ? "met" : "done"}});
}

}  // namespace

WorkResult<WorkItem> claim(Connection& db, std::string_view typed, const Identity& who) {
  auto ref = resolve_ref(db, typed);
  if (!ref) return std::unexpected(ref.error());
  return claim(db, *ref, who);
}

WorkResult<WorkItem> release(Connection& db, std::string_view typed, std::string_view node) {
  auto ref = resolve_ref(db, typed);
  if (!ref) return std::unexpected(ref.error());
  return release(db, *ref, node);
}

WorkResult<WorkItem> complete(Connection& db, std::string_view typed, std::string_view node,
                              std::string_view note) {
  auto ref = resolve_ref(db, typed);
  if (!ref) return std::unexpected(ref.error());
  return complete(db, *ref, node, note);
}

WorkResult<WorkItem> claim(Connection& db, const ItemRef& ref, const Identity& who) {
  auto now = now_pair();
  if (!now) return std::unexpected(now.error());

  Param session = who.session.empty() ? Param{} : Param{std::string_view(who.session)};
  auto changed = execute(db, ref.kind == Kind::Goal ? kClaimGoal : kClaimTodo,
                         {who.node, session, now->stamp, now->epoch, ref.id});
  if (!changed) {
    const DbError& lost = changed.error();
    // Committed where the server stands, but not confirmed durable: the
    // claim is this node's, to work or hand back, never "not claimed". Its
    // close meets the same server and is settled there.
    if (lost.unconfirmed_commit && db.changes() > 0) return read_back(db, ref);
    // Never sent (or refused outright): nothing to settle.
    if (!lost.connection_lost || lost.unsent) return std::unexpected(ledger_error(lost));
    auto settled = settle(db, ref, lost, "claim");
    if (!settled) return std::unexpected(settled.error());
    // A claim under this node's name is taken as this run's, whatever
    // session or stamp it carries. That is sound only because a run holds
    // the node-local lock of the item from before its claim to the end of
    // its outcome: no other live run of this node can have claimed it, so
    // the claim is this run's, or a dead run's that this node may take
    // over anyway ("already claimed by this node"). The claimed_session is
    // kept as the claim wrote it; other fleet commands read it.
    if (settled->item.claimed_by_node == who.node) return std::move(settled->item);
    // Known not to have taken effect: a failed claim, not one to send again.
    WorkError failed = settled_error(lost);
    std::get<WorkError::Ledger>(failed.cause).connection_lost = false;
    return std::unexpected(std::move(failed));
  }
  if (*changed == 0) return std::unexpected(diagnose_claim_miss(db, ref.kind, ref.id));
  return read_back(db, ref);
}

WorkResult<WorkItem> release(Connection& db, const ItemRef& ref, std::string_view node) {
  auto now = now_pair();
  if (!now) return std::unexpected(now.error());

  auto changed = execute(db, ref.kind == Kind::Goal ? kReleaseGoal : kReleaseTodo,
                         {now->epoch, ref.id, node});
  if (!changed) {
    const DbError& lost = changed.error();
    if (!lost.connection_lost || lost.unsent) return std::unexpected(ledger_error(lost));
    auto settled = settle(db, ref, lost, "release");
    if (!settled) return std::unexpected(settled.error());
    // Released, even when another node has claimed the item since; a
    // closed item keeps its claim, so there was nothing to hand back.
    const WorkItem& item = settled->item;
    if (item.claimed_by_node != node || item.is_closed()) return std::move(settled->item);
    return std::unexpected(settled_error(lost));
  }
  if (*changed > 0) return read_back(db, ref);

  // Nothing changed: nobody holds the claim (fine, nothing to hand back),
  // the item is closed (it keeps its claim), or somebody else holds it.
  auto item = read_back(db, ref);
  if (!item) return item;
  if (!item->claimed_by_node.empty() && item->claimed_by_node != node) {
    return std::unexpected(WorkError{WorkError::AlreadyClaimed{ref.id, item->claimed_by_node}});
  }
  return item;
}

WorkResult<WorkItem> complete(Connection& db, const ItemRef& ref, std::string_view node,
                              std::string_view note) {
  auto now = now_pair();
  if (!now) return std::unexpected(now.error());

  auto changed =
      ref.kind == Kind::Goal
          ? execute(db, kCompleteGoal,
                    {note, now->epoch, node, now->stamp, now->epoch, node, now->stamp, ref.id,
                     node, std::int64_t{1}})
          : execute(db, kCompleteTodo,
                    {now->epoch, now->epoch, node, now->stamp, node, now->stamp, ref.id, node});
  if (!changed) {
    const DbError& lost = changed.error();
    if (!lost.connection_lost || lost.unsent) return std::unexpected(ledger_error(lost));
    return resolve_lost_completion(db, ref, node, note, lost);
  }
  if (*changed == 0) return std::unexpected(diagnose_complete_miss(db, ref.kind, ref.id));
  return read_back(db, ref);
}

WorkResult<std::optional<std::string>> stored_evidence(Connection& db, const ItemRef& ref) {
  if (ref.kind == Kind::Todo) return std::nullopt;
  auto stmt = db.prepare_cached(kGoalEvidence);
  if (!stmt) return std::unexpected(ledger_error(stmt.error().message));
  if (auto st = stmt->bind_text(1, ref.id); !st) {
    return std::unexpected(ledger_error(st.error().message));
  }
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(ledger_error(has_row.error()));
  if (!*has_row) return std::unexpected(WorkError{WorkError::NotFound{ref.id}});
  auto note = text_at(*stmt, 0);
  if (!note) return std::unexpected(ledger_error(note.error()));
  if (note->empty()) return std::nullopt;
  return std::move(*note);
}

WorkError diagnose_claim_miss(Connection& db, WorkItem::Kind kind, std::string_view full_id) {
  // Read as a write (see settle): a claim seen here decides whether the
  // run goes on as this node's, so it must be one a failover keeps.
  auto stmt = db.prepare_cached(std::string(kind == Kind::Goal ? kClaimStateGoal : kClaimStateTodo) +
                                std::string(db.settling_lock()));
  if (!stmt) return ledger_error(stmt.error().message);
  if (auto st = stmt->bind_text(1, full_id); !st) return ledger_error(st.error().message);
  auto has_row = stmt->step();
  if (!has_row) return ledger_error(has_row.error());
  if (!*has_row) return WorkError{WorkError::NotFound{std::string(full_id)}};
  std::string texts[3];
  for (int column = 0; column < 3; ++column) {
    auto text = text_at(*stmt, column);
    if (!text) return ledger_error(text.error());
    texts[column] = std::move(*text);
  }
  auto& [status, launched_session, holder] = texts;
  // A holder decides before the status: "already claimed" is the useful
  // answer even for an item that is also no longer open.
  if (!holder.empty()) {
    return WorkError{WorkError::AlreadyClaimed{std::string(full_id), std::move(holder)}};
  }
  return WorkError{WorkError::NotClaimable{std::string(full_id), std::move(status),
                                           std::move(launched_session)}};
}

WorkError diagnose_complete_miss(Connection& db, WorkItem::Kind kind, std::string_view full_id) {
  // Read as a write (see settle): an item seen closed here may be reported
  // closed by this node, so the close must be one a failover keeps.
  auto stmt = db.prepare_cached(sql::select_settled(kind, db));
  if (!stmt) return ledger_error(stmt.error());
  if (auto st = stmt->bind_text(1, full_id); !st) return ledger_error(st.error());
  auto has_row = stmt->step();
  if (!has_row) return ledger_error(has_row.error());
  if (!*has_row) return WorkError{WorkError::NotFound{std::string(full_id)}};
  auto item = map_item(*stmt, kind);
  if (!item) return ledger_error(item.error());
  if (auto done = stmt->step(); !done) return ledger_error(done.error());
  const WorkItem& found = *item;
  // The status allowed the completion, so the claim did not.
  if (found.has_work_left()) {
    return WorkError{WorkError::AlreadyClaimed{std::string(full_id), found.claimed_by_node}};
  }
  return WorkError{WorkError::InvalidTransition{std::string(full_id), found.status,
                                                kind == Kind::Goal ? "met" : "done"}};
}

}  // namespace ledger
