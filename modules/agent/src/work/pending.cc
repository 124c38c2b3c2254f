#include "work/pending.h"

#include "work/private_dir.h"

namespace work {
namespace {

using Json = nlohmann::ordered_json;

// A kept report is one engine report and a few fields; anything far larger
// is not one of ours.
constexpr std::size_t kMaxKeptBytes = 64 * 1024 * 1024;

std::string file_name(const std::string& node, const ledger::WorkItem& item) {
  return stable_hash({node, item.id}) + ".json";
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

std::string keep_outcome(const std::string& dir, const ledger::WorkItem& item,
                         const std::string& node, const Report& report,
                         std::uint64_t duration_ms) {
  const Json kept = {{"node", node},
                     {"id", item.id},
                     {"claimed_at", item.claimed_at},
                     {"duration_ms", duration_ms},
                     {"report", report_json(report)}};
  auto opened = PrivateDir::open(dir);
  if (!opened) return opened.error();
  auto written = opened->write(file_name(node, item),
                               kept.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  return written ? std::string() : written.error();
}

std::expected<std::optional<KeptOutcome>, std::string> kept_outcome(const std::string& dir,
                                                                    const ledger::WorkItem& item,
                                                                    const std::string& node) {
  auto opened = PrivateDir::open_existing(dir);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::nullopt;
  const PrivateDir& pending = **opened;
  const std::string name = file_name(node, item);
  auto text = pending.read(name, kMaxKeptBytes);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  const Json kept = Json::parse(**text, nullptr, false);
  const auto text_member = [&kept](const char* key) {
    const auto it = kept.find(key);
    return it != kept.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (!kept.is_object() || text_member("node") != node || text_member("id") != item.id ||
      text_member("claimed_at") != item.claimed_at || item.claimed_at.empty()) {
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

void forget_outcome(const std::string& dir, const ledger::WorkItem& item, const std::string& node) {
  if (auto opened = PrivateDir::open_existing(dir); opened && *opened) {
    (*opened)->remove(file_name(node, item));
  }
}

}  // namespace work
