#include "work/pending.h"

#include "work/private_dir.h"

namespace work {
namespace {

using Json = nlohmann::ordered_json;

// A kept report is one engine report and a few fields; anything far larger
// is not one of ours.
constexpr std::size_t kMaxKeptBytes = 64 * 1024 * 1024;

std::string file_name(const KeptReports& store, const std::string& node,
                      const ledger::WorkItem& item) {
  return stable_hash({store.ledger, node, item.id}) + ".json";
}

// The earlier versions' name, which knew no ledger.
std::string legacy_file_name(const std::string& node, const ledger::WorkItem& item) {
  return stable_hash({node, item.id}) + ".json";
}

const char* kind_name(ledger::WorkItem::Kind kind) {
  return kind == ledger::WorkItem::Kind::Goal ? "goal" : "todo";
}

std::string text_member(const Json& kept, const char* key) {
  const auto it = kept.find(key);
  return it != kept.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The report in the engine's own shape, so parse_report reads it back.
Json report_json(const Report& r) {
  Json actions = Json::array();
  for (const Action& a : r.actions) {
    actions.push_back({{"tool", a.tool},
                       {"description", a.description},
                       {"decision", a.decision},
                       {"reason", a.reason}});
  }
  return {{"ok", r.ok},
          {"text", r.text},
          {"model", r.model},
          {"session_id", r.session_id},
          {"actions", std::move(actions)},
          {"errors", r.errors},
          {"refusal", r.refusal},
          {"error", r.error},
          {"verification", {{"summary", r.verification_summary}}}};
}

}  // namespace

std::optional<std::string> pending_dir(const std::string& db) {
  if (db == "none") return std::nullopt;
  return db + ".pending";
}

std::expected<void, std::string> pending_dir_usable(const std::string& dir) {
  auto opened = PrivateDir::open_existing(dir);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

std::string keep_outcome(const KeptReports& store, const ledger::WorkItem& item,
                         const std::string& node, const Report& report,
                         std::uint64_t duration_ms) {
  const Json kept = {{"ledger", store.ledger},
                     {"node", node},
                     {"id", item.id},
                     {"kind", kind_name(item.kind)},
                     {"claimed_at", item.claimed_at},
                     {"duration_ms", duration_ms},
                     {"report", report_json(report)}};
  auto opened = PrivateDir::open_local(store.dir);
  if (!opened) return opened.error();
  auto written = opened->write(file_name(store, node, item),
                               kept.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  return written ? std::string() : written.error();
}

namespace {

// The report kept as `name` in `dir` for exactly this claim; a file of
// another claim (or unreadable) is removed. `ledger` is checked when given
// (the earlier versions' files name none).
std::expected<std::optional<KeptOutcome>, std::string> read_kept(
    const std::string& dir, const std::string& name, const std::optional<std::string>& ledger,
    const ledger::WorkItem& item, const std::string& node) {
  auto opened = PrivateDir::open_existing(dir);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::nullopt;
  const PrivateDir& pending = **opened;
  auto text = pending.read(name, kMaxKeptBytes);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  const Json kept = Json::parse(**text, nullptr, false);
  if (!kept.is_object() || (ledger && text_member(kept, "ledger") != *ledger) ||
      text_member(kept, "node") != node || text_member(kept, "id") != item.id ||
      text_member(kept, "claimed_at") != item.claimed_at || item.claimed_at.empty()) {
    // Another claim's (or unreadable): never to be written for this one.
    pending.remove(name);
    return std::nullopt;
  }
  const auto report_it = kept.find("report");
  if (report_it == kept.end()) return std::nullopt;
  auto report = parse_report(report_it->dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!report || !report->clean()) return std::nullopt;
  KeptOutcome out;
  out.report = std::move(*report);
  const auto duration = kept.find("duration_ms");
  if (duration != kept.end() && duration->is_number_unsigned()) {
    out.duration_ms = duration->get<std::uint64_t>();
  }
  return out;
}

// Whether the report `kept` can still be used by a rerun of this node: its
// item is there, open and claimed by this node. Nothing when the item
// could not be read.
std::optional<bool> still_wanted(ledger::Connection& db, const Json& kept, const std::string& node) {
  const std::string kind = text_member(kept, "kind");
  const auto item = ledger::get_item_by_id(
      db, kind == "todo" ? ledger::WorkItem::Kind::Todo : ledger::WorkItem::Kind::Goal,
      text_member(kept, "id"));
  if (!item) return std::nullopt;
  return *item && (*item)->has_work_left() && (*item)->claimed_by_node == node;
}

}  // namespace

std::expected<std::optional<KeptOutcome>, std::string> kept_outcome(const KeptReports& store,
                                                                    const ledger::WorkItem& item,
                                                                    const std::string& node) {
  auto found = read_kept(store.dir, file_name(store, node, item), store.ledger, item, node);
  if (!found || *found || !store.legacy_dir) return found;
  return read_kept(*store.legacy_dir, legacy_file_name(node, item), std::nullopt, item, node);
}

void forget_outcome(const KeptReports& store, const ledger::WorkItem& item,
                    const std::string& node) {
  if (auto opened = PrivateDir::open_existing(store.dir); opened && *opened) {
    (*opened)->remove(file_name(store, node, item));
  }
  if (!store.legacy_dir) return;
  if (auto opened = PrivateDir::open_existing(*store.legacy_dir); opened && *opened) {
    (*opened)->remove(legacy_file_name(node, item));
  }
}

void drop_stale_outcomes(ledger::Connection& db, const KeptReports& store,
                         const std::string& node, const std::string& except_id,
                         std::size_t max_reads) {
  auto opened = PrivateDir::open_existing(store.dir);
  if (!opened || !*opened) return;
  const PrivateDir& dir = **opened;
  std::size_t reads = 0;
  for (const std::string& name : dir.names_ending(".json")) {
    if (reads == max_reads) return;
    const auto before = dir.file_id(name);
    auto text = dir.read(name, kMaxKeptBytes);
    if (!before || !text || !*text) continue;
    const Json kept = Json::parse(**text, nullptr, false);
    // Another ledger's, another node's (a test fleet on one machine), or
    // this run's own item: not this sweep's to judge.
    if (!kept.is_object() || text_member(kept, "ledger") != store.ledger ||
        text_member(kept, "node") != node || text_member(kept, "id") == except_id) {
      continue;
    }
    ++reads;
    const auto wanted = still_wanted(db, kept, node);
    if (!wanted) return;
    // A run of that item may have put a new report in place meanwhile
    // (its claim taken after the read above): that one is left alone.
    if (!*wanted && dir.file_id(name) == before) dir.remove(name);
  }
}

}  // namespace work
