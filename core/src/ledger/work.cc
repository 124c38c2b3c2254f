// Work items: errors, row mapping and lookup by typed reference.
#include "ledger/work.h"

#include <array>

#include "ledger/brief.h"
#include "ledger/work_sql.h"
#include "util/text.h"

namespace ledger {

const std::string_view kGoalColumns =
    "id, project_key, text, status, acceptance_criteria, origin_host, "
    "COALESCE(target_host, ''), COALESCE(runner, ''), claimed_by_node, claimed_session, "
    "claimed_at, COALESCE(shipped_by, ''), shipped_at, created_at, updated_at, "
    "COALESCE(provider, ''), COALESCE(model, '')";

const std::string_view kTodoColumns =
    "id, project_key, text, status, NULL, origin_host, '', '', claimed_by_node, "
    "claimed_session, claimed_at, COALESCE(shipped_by, ''), shipped_at, created_at, "
    "updated_at, '', ''";

std::string WorkItem::short_ref() const { return ledger::short_ref(id); }

bool WorkItem::has_work_left() const {
  return status == "open" || (kind == Kind::Goal && status == "in_progress");
}

bool WorkItem::is_closed() const { return status == "met" || status == "done"; }

bool WorkError::transient() const {
  const auto* ledger = as<Ledger>();
  if (ledger == nullptr) return false;
  if (ledger->connection_lost) return true;
  const std::string_view state = ledger->sqlstate;
  if (state.size() != 5) return false;
  return state.starts_with("08") || state == "40001" || state == "40P01" ||
         state == "55P03" || state.starts_with("57P0") || state == "57014" || state == "25006" ||
         state.starts_with("53") || state.starts_with("58");
}

std::string WorkError::message() const {
  struct Display {
    std::string operator()(const Ambiguous& e) const {
      return "work id '" + e.id + "' is ambiguous — matches " + std::to_string(e.count) +
             " items: " + e.refs;
    }
    std::string operator()(const NotFound& e) const {
      return "work item " + e.id + " not found — run `kestrel work list` to see open items";
    }
    std::string operator()(const AlreadyClaimed& e) const {
      return "claim missed: " + e.id + " is already claimed by " + e.node +
             " — pick another item from `kestrel work list`";
    }
    std::string operator()(const NotClaimable& e) const {
      // The row that refused the claim was no longer the row looked at
      // afterwards: another node claimed the item and handed it back in
      // between.
      if (e.status == "open" && e.launched_session.empty()) {
        return "claim missed: " + e.id +
               " changed hands while this node claimed it (another node claimed it and handed "
               "it back in between) — try again";
      }
      return "claim missed: " + e.id + " is not claimable (status=" + e.status +
             ", launched_session=" + e.launched_session +
             ") — only open, unlaunched, unclaimed items can be claimed";
    }
    std::string operator()(const InvalidTransition& e) const {
      return "invalid transition for " + e.id + ": " + e.from + " -> " + e.to +
             " — allowed: goal open -> in_progress -> met, todo open -> done";
    }
    std::string operator()(const Ledger& e) const {
      if (!e.outcome_unknown) return "ledger error: " + e.error;
      return "ledger error: " + e.error +
             " — it may still take effect; rerun `work` on this node once the server answers "
             "(it finds out and goes on), or check the item's claimed_by_node and hand it back "
             "as \"A dead node's claims\" in docs/ledger-server.md shows";
    }
    std::string operator()(const ClockFormat& e) const {
      return "clock format error: " + e.error;
    }
  };
  // Ids, node names, statuses and database texts come from the shared
  // ledger, which any other user may write. The message keeps them raw (it
  // may end up in JSON output); whoever shows it on a terminal escapes it.
  return std::visit(Display{}, cause);
}

WorkError ledger_error(std::string text) { return WorkError{WorkError::Ledger{std::move(text)}}; }

WorkError ledger_error(const DbError& error) {
  return WorkError{WorkError::Ledger{error.message, error.connection_lost, error.sqlstate}};
}

namespace sql {
namespace {

std::string item_query(WorkItem::Kind kind, std::string_view where) {
  bool goal = kind == WorkItem::Kind::Goal;
  return "SELECT " + std::string(goal ? kGoalColumns : kTodoColumns) + " FROM " +
         (goal ? "project_goals" : "project_todos") + std::string(where);
}

}  // namespace

std::string_view select_by_id(WorkItem::Kind kind) {
  static const std::string goal = item_query(WorkItem::Kind::Goal, " WHERE id = ?1");
  static const std::string todo = item_query(WorkItem::Kind::Todo, " WHERE id = ?1");
  return kind == WorkItem::Kind::Goal ? goal : todo;
}

std::string select_by_prefix(WorkItem::Kind kind, const Connection& db) {
  return item_query(kind, " WHERE " + db.ascii_prefix_match("id", "?1"));
}

std::string select_settled(WorkItem::Kind kind, const Connection& db) {
  const bool goal = kind == WorkItem::Kind::Goal;
  return "SELECT " + std::string(goal ? kGoalColumns : kTodoColumns) +
         (goal ? ", COALESCE(assessment_note, '') FROM project_goals" : ", '' FROM project_todos") +
         " WHERE id = ?1" + std::string(db.settling_lock());
}

}  // namespace sql

// ---- Row mapping -----------------------------------------------------------

namespace {

const char* type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
      return "Integer";
    case ColumnType::Real:
      return "Real";
    case ColumnType::Text:
      return "Text";
    case ColumnType::Blob:
      return "Blob";
    case ColumnType::Null:
      return "Null";
  }
  return "Null";
}

std::string column_error(const Statement& row, int index, const char* what) {
  return std::string(what) + " at index " + std::to_string(index) + " (" +
         row.column_name(index) + ")";
}

}  // namespace

std::expected<std::string, std::string> text_at(const Statement& row, int index) {
  ColumnType type = row.column_type(index);
  if (type != ColumnType::Text) {
    return std::unexpected(column_error(
        row, index, (std::string("invalid column type ") + type_name(type)).c_str()));
  }
  std::string value = row.column_text(index);
  if (!util::is_utf8(value)) return std::unexpected(column_error(row, index, "invalid UTF-8"));
  return value;
}

namespace {

std::expected<std::optional<std::string>, std::string> optional_text_at(const Statement& row,
                                                                        int index) {
  if (row.column_type(index) == ColumnType::Null) return std::nullopt;
  return text_at(row, index);
}

}  // namespace

std::expected<WorkItem, std::string> map_item(const Statement& row, WorkItem::Kind kind) {
  WorkItem item;
  const std::array<std::pair<int, std::string*>, 12> texts = {{
      {0, &item.id},
      {1, &item.project_key},
      {2, &item.text},
      {3, &item.status},
      {5, &item.origin_host},
      {6, &item.target_host},
      {7, &item.runner},
      {8, &item.claimed_by_node},
      {10, &item.claimed_at},
      {11, &item.shipped_by},
      {15, &item.provider},
      {16, &item.model},
  }};
  for (const auto& [index, field] : texts) {
    auto value = text_at(row, index);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  const std::array<std::pair<int, std::optional<std::string>*>, 3> optionals = {{
      {4, &item.acceptance_criteria},
      {9, &item.claimed_session},
      {12, &item.shipped_at},
  }};
  for (const auto& [index, field] : optionals) {
    auto value = optional_text_at(row, index);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  item.created_at = read_epoch(row, 13);
  item.updated_at = read_epoch(row, 14);
  item.kind = kind;
  return item;
}

// ---- Lookup ----------------------------------------------------------------

namespace {

// The first 8 bytes of an id, or the whole id when byte 8 would split a
// character.
std::string ambiguity_ref(const std::string& id) {
  if (id.size() <= 8) return id;
  bool splits_character = (static_cast<unsigned char>(id[8]) & 0xC0) == 0x80;
  return splits_character ? id : id.substr(0, 8);
}

WorkResult<std::vector<WorkItem>> collect(Statement& stmt, WorkItem::Kind kind) {
  std::vector<WorkItem> items;
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return std::unexpected(ledger_error(has_row.error()));
    if (!*has_row) break;
    auto item = map_item(stmt, kind);
    if (!item) return std::unexpected(ledger_error(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

WorkResult<std::vector<WorkItem>> query_items(Connection& db, std::string_view sql,
                                              WorkItem::Kind kind, std::string_view bound) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return std::unexpected(ledger_error(stmt.error().message));
  if (auto st = stmt->bind_text(1, bound); !st) {
    return std::unexpected(ledger_error(st.error().message));
  }
  return collect(*stmt, kind);
}

}  // namespace

WorkResult<std::optional<WorkItem>> get_item_by_id(Connection& db, WorkItem::Kind kind,
                                                   std::string_view full_id) {
  auto items = query_items(db, sql::select_by_id(kind), kind, full_id);
  if (!items) return std::unexpected(items.error());
  if (items->empty()) return std::nullopt;
  return std::move(items->front());
}

WorkResult<std::optional<WorkItem>> get_item_of_kind(Connection& db, WorkItem::Kind kind,
                                                     std::string_view typed) {
  // A full id is by far the most common reference and the primary-key
  // index answers it without scanning. The byte-equal row is an exact match
  // under the case-folding rule below too, so the answer is one the scan
  // would also accept.
  auto exact = get_item_by_id(db, kind, typed);
  if (!exact || *exact) return exact;

  auto items = query_items(db, sql::select_by_prefix(kind, db), kind, typed);
  if (!items) return std::unexpected(items.error());
  for (auto& item : *items) {
    if (item.id.size() == typed.size() && util::ascii_iequals(item.id, typed)) {
      return std::move(item);
    }
  }
  if (items->empty()) return std::nullopt;
  if (items->size() == 1) return std::move(items->front());

  std::vector<std::string> refs;
  refs.reserve(items->size());
  for (const auto& item : *items) refs.push_back(ambiguity_ref(item.id));
  return std::unexpected(WorkError{
      WorkError::Ambiguous{std::string(typed), items->size(), util::join(refs, ", ")}});
}

WorkResult<std::optional<WorkItem>> get_item(Connection& db, std::string_view typed) {
  auto goal = get_item_of_kind(db, WorkItem::Kind::Goal, typed);
  if (!goal || *goal) return goal;
  return get_item_of_kind(db, WorkItem::Kind::Todo, typed);
}

WorkResult<ItemRef> resolve_ref(Connection& db, std::string_view typed) {
  auto item = get_item(db, typed);
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::unexpected(WorkError{WorkError::NotFound{std::string(typed)}});
  return ItemRef{std::move((*item)->id), (*item)->kind};
}

WorkResult<std::string> canonical_id(Connection& db, std::string_view typed) {
  auto ref = resolve_ref(db, typed);
  if (!ref) return std::unexpected(ref.error());
  return std::move(ref->id);
}

}  // namespace ledger
