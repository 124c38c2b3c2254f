#include "cli/list.h"

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "config/providers.h"
#include "engine/engine.h"
#include "engine/lane.h"
#include "util/text.h"

namespace cli {
namespace {

// One registry lane as the list shows it.
struct LaneRow {
  std::string name;  // the registry record's own name (text form)
  registry::Resolved resolved;  // may be an earlier lane sharing that name as an alias
  bool installed;
  bool spawnable;
  // Why an installed lane cannot start now (empty when it can): the problem
  // half of the error `run --lane` would stop with, so the table and the run
  // never disagree about a lane.
  std::string not_ready;
};

// "problem — what to do" keeps its problem: the table has room for one line.
std::string problem_part(std::string_view message) {
  return std::string(message.substr(0, message.find(" — ")));
}

// An installed lane is ready when `run --lane` would start it: planning
// accepts it and the preflight passes (its key is set, its route has a real
// origin).
std::string not_ready_reason(const registry::Resolved& lane,
                             const std::expected<engine::Invocation, AgentError>& planned) {
  if (!planned) return problem_part(planned.error().message);
  if (auto ok = config::runnable(lane); !ok) return problem_part(ok.error());
  return "";
}

// The lane each lowered name or alias finds, the first in registry order
// winning as in a look-up, so that listing n lanes is not n scans of them.
std::unordered_map<std::string, const registry::Lane*> lanes_by_name(
    const registry::Registry& reg) {
  std::unordered_map<std::string, const registry::Lane*> index;
  index.reserve(reg.lanes.size() * 2);
  for (const auto& lane : reg.lanes) {
    index.try_emplace(util::to_lower(lane.name), &lane);
    for (const auto& alias : lane.aliases) index.try_emplace(util::to_lower(alias), &lane);
  }
  return index;
}

std::vector<LaneRow> lane_rows(const registry::Registry& reg) {
  std::vector<LaneRow> rows;
  rows.reserve(reg.lanes.size());
  const auto index = lanes_by_name(reg);
  // Many lanes share a program; one listing looks each up once, since every
  // look-up is a walk over the search directories.
  std::map<std::string, bool> installed_by_program;
  for (const auto& lane : reg.lanes) {
    // A lane that does not resolve (say, a file lane naming a missing route)
    // is left out rather than reported: the list is a view, not a check.
    // A lane's own name finds itself or an earlier lane that has the name
    // as an alias (nothing when the name has surrounding spaces, as in a
    // look-up).
    const auto found = index.find(util::to_lower(util::trim(lane.name)));
    if (found == index.end()) continue;
    auto r = reg.resolve_lane(*found->second, {});
    if (!r) continue;
    auto [it, fresh] = installed_by_program.try_emplace(r->program, false);
    if (fresh) it->second = config::installed(*r);
    const bool installed = it->second;
    const auto planned = engine::plan_lane(*r, engine::Tools::None, "");
    std::string not_ready = installed ? not_ready_reason(*r, planned) : "";
    rows.push_back({lane.name, std::move(*r), installed, planned.has_value(), std::move(not_ready)});
  }
  return rows;
}

void write_json(const std::vector<LaneRow>& rows, std::ostream& out) {
  using nlohmann::ordered_json;
  ordered_json lanes = ordered_json::array();
  for (const auto& row : rows) {
    const auto& r = row.resolved;
    lanes.push_back({{"lane", r.lane},
                     {"model", r.model},
                     {"route", r.route.name},
                     {"harness", r.harness.name},
                     {"program", r.program},
                     {"installed", row.installed},
                     {"spawnable", row.spawnable},
                     {"character", r.route.label.empty() ? r.route.name : r.route.label}});
  }
  ordered_json engines = ordered_json::array();
  for (const auto e : engine::kAllEngines) {
    engines.push_back({{"engine", engine::name(e)},
                       {"available", engine::probe(e)},
                       {"program", engine::program(e)},
                       {"default_model", engine::default_model(e)},
                       {"character", engine::character(e)}});
  }
  const ordered_json doc = {{"lanes", std::move(lanes)}, {"engines", std::move(engines)}};
  out << doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << '\n';
}

// The table is for a terminal and its names come from a shared registry
// file: each is shown with its control characters escaped, so that a name
// can neither drive the terminal nor break its line, and is padded by the
// width of what is shown.
void write_text(const std::vector<LaneRow>& rows, std::ostream& out) {
  using util::controls_escaped;
  out << "registry lanes — `kestrel agent run --lane <name>`\n";
  for (const auto& row : rows) {
    const auto& r = row.resolved;
    const char* marker = !row.installed ? "○" : row.not_ready.empty() ? "●" : "◐";
    out << "  " << marker << ' ' << util::pad_right(controls_escaped(row.name), 12) << ' '
        << util::pad_right(controls_escaped(r.model), 22) << ' ' << controls_escaped(r.route.name)
        << " via " << controls_escaped(r.harness.name);
    if (!row.not_ready.empty()) out << " — " << controls_escaped(row.not_ready);
    out << '\n';
  }
  out << "\nbuilt-in engines — `kestrel agent run <name>`\n";
  for (const auto e : engine::kAllEngines) {
    out << "  " << (engine::probe(e) ? "●" : "○") << ' ' << util::pad_right(engine::name(e), 7);
    if (!engine::default_model(e).empty()) out << " [" << engine::default_model(e) << ']';
    out << " — " << engine::character(e) << '\n';
  }
  out << "\n● ready to run   ◐ installed, but cannot start yet (the reason follows)   "
         "○ its program is not installed\n";
}

constexpr OptionSpec kListOptions[] = {{"--json", false}};

}  // namespace

VerbResult cmd_list(const Args& argv, std::ostream& out) {
  // `list` only reads: an option it does not know (one a newer peer
  // passes) or a stray word changes nothing it could show, so it is
  // ignored rather than failing a status view.
  auto args = read_args(argv, kListOptions, UnknownOptions::Ignore);
  if (!args) return std::unexpected(args.error());
  const registry::Registry reg = config::registry();
  const std::vector<LaneRow> rows = lane_rows(reg);
  if (args->has("--json")) {
    write_json(rows, out);
  } else {
    write_text(rows, out);
  }
  return 0;
}

}  // namespace cli
