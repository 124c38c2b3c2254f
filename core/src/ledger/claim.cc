// The claim / release / completion protocol: one compare-and-set UPDATE per
// operation, decided by its changed-row count, explained on a miss by a
// read-only look at the row.
//
// The statements compare `id = ?` exactly against the stored id that the
// lookup returned, and run only on the table the item was found in: a
// case-insensitive comparison here would also hit a second row whose id
// differs only in letter case, so one claim could take two items.
#include <cstdint>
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

constexpr std::string_view kReleaseGoal =
    "UPDATE project_goals SET claimed_by_node = '', claimed_session = NULL, claimed_at = '', "
    "updated_at = ?1 WHERE id = ?2 AND claimed_by_node = ?3";
constexpr std::string_view kReleaseTodo =
    "UPDATE project_todos SET claimed_by_node = '', claimed_session = NULL, claimed_at = '', "
    "updated_at = ?1 WHERE id = ?2 AND claimed_by_node = ?3";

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

// Runs one auto-committed UPDATE and gives the number of rows it changed.
// The statement is reset before returning, so no transaction outlives it.
WorkResult<int> execute(Connection& db, std::string_view sql, std::initializer_list<Param> params) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return std::unexpected(ledger_error(stmt.error().message));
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
    if (!st) return std::unexpected(ledger_error(st.error().message));
    ++index;
  }
  if (auto st = stmt->run(); !st) return std::unexpected(ledger_error(st.error()));
  return db.changes();
}

// The item as stored after a write that changed it.
WorkResult<WorkItem> read_back(Connection& db, const ItemRef& ref) {
  auto item = get_item_by_id(db, ref.kind, ref.id);
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::unexpected(WorkError{WorkError::NotFound{ref.id}});
  return std::move(**item);
}

// A completion whose answer was lost. The item closed by this node is not
// proof enough: the engine may have closed it from here before (its brief
// asks it to). A goal keeps the note, so the note tells whose close it
// was; a todo keeps none, and either way the ledger holds no evidence for
// it. A close by someone else comes back as the miss it would have been.
WorkResult<WorkItem> resolve_lost_completion(Connection& db, const ItemRef& ref,
                                             std::string_view node, std::string_view note,
                                             const WorkError& lost) {
  auto item = read_back(db, ref);
  if (!item) return item;
  if (!item->is_closed()) return std::unexpected(lost);
  if (item->shipped_by == node && ref.kind == Kind::Goal) {
    auto stored = stored_evidence(db, ref);
    if (!stored) return std::unexpected(stored.error());
    if (stored->value_or("") == db.stored_text(note)) return item;
  } else if (item->shipped_by == node) {
    return item;
  }
  return std::unexpected(WorkError{WorkError::InvalidTransition{
      ref.id, item->status, ref.kind == Kind::Goal ? "met" : "done"}});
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
    if (!changed.error().connection_lost()) return std::unexpected(changed.error());
    auto item = read_back(db, ref);
    if (!item) return item;
    if (item->claimed_by_node == who.node) return item;
    // Known not to have taken effect: a failed claim, not one to send again.
    WorkError failed = changed.error();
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
    if (!changed.error().connection_lost()) return std::unexpected(changed.error());
    // Released, even when another node has claimed the item since.
    auto item = read_back(db, ref);
    if (!item) return item;
    if (item->claimed_by_node != node) return item;
    return std::unexpected(changed.error());
  }
  if (*changed > 0) return read_back(db, ref);

  // Nothing changed: either nobody holds the claim (fine, nothing to hand
  // back) or somebody else does.
  auto item = read_back(db, ref);
  if (!item) return item;
  if (!item->claimed_by_node.empty()) {
    return std::unexpected(WorkError{WorkError::AlreadyClaimed{ref.id, item->claimed_by_node}});
  }
  return item;
}

WorkResult<WorkItem> complete(Connection& db, const ItemRef& ref, std::string_view node,
                              std::string_view note) {
  auto now = now_pair();
  if (!now) return std::unexpected(now.error());

  WorkResult<int> changed =
      ref.kind == Kind::Goal
          ? execute(db, kCompleteGoal,
                    {note, now->epoch, node, now->stamp, now->epoch, node, now->stamp, ref.id,
                     node, std::int64_t{1}})
          : execute(db, kCompleteTodo,
                    {now->epoch, now->epoch, node, now->stamp, node, now->stamp, ref.id, node});
  if (!changed) {
    if (!changed.error().connection_lost()) return std::unexpected(changed.error());
    return resolve_lost_completion(db, ref, node, note, changed.error());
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
  auto stmt = db.prepare_cached(kind == Kind::Goal ? kClaimStateGoal : kClaimStateTodo);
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
  auto item = get_item_by_id(db, kind, full_id);
  if (!item) return item.error();
  if (!*item) return WorkError{WorkError::NotFound{std::string(full_id)}};
  const WorkItem& found = **item;
  // The status allowed the completion, so the claim did not.
  if (found.has_work_left()) {
    return WorkError{WorkError::AlreadyClaimed{std::string(full_id), found.claimed_by_node}};
  }
  return WorkError{WorkError::InvalidTransition{std::string(full_id), found.status,
                                                kind == Kind::Goal ? "met" : "done"}};
}

}  // namespace ledger
