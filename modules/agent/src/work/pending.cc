#include "work/pending.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace work {
namespace {

using Json = nlohmann::ordered_json;

// FNV-1a: a stable file name for any node and id, whatever bytes they hold.
std::string file_name(const std::string& node, const std::string& id) {
  std::uint64_t hash = 1469598103934665603ULL;
  auto mix = [&hash](std::string_view text) {
    for (unsigned char c : text) {
      hash ^= c;
      hash *= 1099511628211ULL;
    }
  };
  mix(node);
  mix(std::string_view("\0", 1));
  mix(id);
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.json", static_cast<unsigned long long>(hash));
  return name;
}

std::string path_of(const std::string& dir, const ledger::WorkItem& item, const std::string& node) {
  return dir + "/" + file_name(node, item.id);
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

std::string keep_outcome(const std::string& dir, const ledger::WorkItem& item,
                         const std::string& node, const Report& report,
                         std::uint64_t duration_ms) {
  const Json kept = {{"node", node},
                     {"id", item.id},
                     {"claimed_at", item.claimed_at},
                     {"duration_ms", duration_ms},
                     {"report", report_json(report)}};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec.message();
  // Written aside and renamed into place: a rerun never reads half a file.
  const std::string path = path_of(dir, item, node);
  const std::string temp = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << kept.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    if (!out.flush()) return "cannot write " + temp;
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return "cannot write " + path;
  }
  return {};
}

std::optional<KeptOutcome> kept_outcome(const std::string& dir, const ledger::WorkItem& item,
                                        const std::string& node) {
  const std::string path = path_of(dir, item, node);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const Json kept = Json::parse(text.str(), nullptr, false);
  const auto text_member = [&kept](const char* key) {
    const auto it = kept.find(key);
    return it != kept.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (!kept.is_object() || text_member("node") != node || text_member("id") != item.id ||
      text_member("claimed_at") != item.claimed_at || item.claimed_at.empty()) {
    // Another claim's (or unreadable): never to be written for this one.
    forget_outcome(dir, item, node);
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
  std::error_code ec;
  std::filesystem::remove(path_of(dir, item, node), ec);
}

}  // namespace work
