// Merging a fleet file over the catalogue, resolving a lane query into a
// runnable lane, and the preflight checks. Every lookup is a scan in
// registry order so that the first match wins, as listing shows it.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "registry.h"
#include "util/text.h"

namespace registry {

namespace {

// Replaces same-named records in place and appends the rest. The index
// keeps a file with many new records linear instead of rescanning the
// growing list for each one.
template <class Record>
void lay_over(std::vector<Record>& base, std::vector<Record> file) {
  std::unordered_map<std::string, std::size_t> position;
  position.reserve(base.size() + file.size());
  base.reserve(base.size() + file.size());
  for (std::size_t i = 0; i < base.size(); ++i) position.try_emplace(base[i].name, i);
  for (Record& record : file) {
    const auto [it, added] = position.try_emplace(record.name, base.size());
    if (added) {
      base.push_back(std::move(record));
    } else {
      base[it->second] = std::move(record);
    }
  }
}

template <class Record>
std::vector<std::string> names_of(const std::vector<Record>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const Record& r : records) out.push_back(r.name);
  return out;
}

// Route and harness references forgive case in ASCII letters only and
// stray spaces around the reference, never in the stored name.
template <class Record>
const Record* find_named(const std::vector<Record>& records, std::string_view reference) {
  for (const Record& r : records) {
    if (util::ascii_iequals(r.name, reference)) return &r;
  }
  return nullptr;
}

bool serves(const Route& route, std::string_view model) {
  return std::any_of(route.models.begin(), route.models.end(),
                     [&](const Model& m) { return m.id == model; });
}

std::vector<Warning> warnings_for(const Registry& registry, const Harness& harness,
                                  const Route& route, const std::string& model) {
  std::vector<Warning> out;
  if (!harness.context_caching && route.billing == Billing::Plan) {
    out.emplace_back(Warning::Kind::UncachedPlan,
                     std::vector<std::string>{harness.name, route.name});
  }
  if (harness.dialect != Dialect::Native && route.dialect != Dialect::Native &&
      harness.dialect != route.dialect && !harness.cli.empty()) {
    out.emplace_back(Warning::Kind::DialectMismatch,
                     std::vector<std::string>{harness.name,
                                              std::string(display_name(harness.dialect)),
                                              route.name, std::string(display_name(route.dialect))});
  }
  if (!harness.pins_route) {
    std::vector<std::string> serving = registry.reachable_routes_serving(model, harness);
    if (serving.size() >= 2) {
      std::vector<std::string> fields{harness.name, model};
      fields.insert(fields.end(), serving.begin(), serving.end());
      out.emplace_back(Warning::Kind::UnpinnedRoute, std::move(fields));
    }
  }
  return out;
}

std::vector<std::string> with_names(std::string first, std::vector<std::string> names) {
  names.insert(names.begin(), std::move(first));
  return names;
}

}  // namespace

void Registry::merge(Registry file) {
  lay_over(routes, std::move(file.routes));
  lay_over(harnesses, std::move(file.harnesses));
  lay_over(lanes, std::move(file.lanes));
}

std::expected<Resolved, RegistryError> Registry::resolve(std::string_view query,
                                                         const Overrides& overrides) const {
  using Kind = RegistryError::Kind;
  const std::string wanted = util::to_lower(util::trim(query));
  const auto lane = std::find_if(lanes.begin(), lanes.end(),
                                 [&](const Lane& l) { return l.matches_lowered(wanted); });
  if (lane == lanes.end()) {
    return std::unexpected(
        RegistryError(Kind::NoSuchLane, with_names(std::string(util::trim(query)), lane_names())));
  }
  return resolve_lane(*lane, overrides);
}

std::expected<Resolved, RegistryError> Registry::resolve_lane(const Lane& lane_record,
                                                              const Overrides& overrides) const {
  using Kind = RegistryError::Kind;
  const Lane* lane = &lane_record;
  const std::string_view route_ref = util::trim(overrides.route ? *overrides.route : lane->route);
  const Route* route = find_named(routes, route_ref);
  if (route == nullptr) {
    if (overrides.route) {
      return std::unexpected(
          RegistryError(Kind::NoSuchRoute, with_names(std::string(route_ref), route_names())));
    }
    return std::unexpected(RegistryError(Kind::LaneRouteMissing, {lane->name, lane->route}));
  }

  const std::string_view harness_ref =
      util::trim(overrides.harness ? *overrides.harness : lane->harness);
  const Harness* harness = find_named(harnesses, harness_ref);
  if (harness == nullptr) {
    if (overrides.harness) {
      return std::unexpected(RegistryError(Kind::NoSuchHarness,
                                           with_names(std::string(harness_ref), harness_names())));
    }
    return std::unexpected(RegistryError(Kind::LaneHarnessMissing, {lane->name, lane->harness}));
  }

  const std::string model = overrides.model ? *overrides.model : lane->model;
  if (!route->models.empty() && !serves(*route, model)) {
    std::vector<std::string> fields{route->name, model};
    for (const Model& m : route->models) fields.push_back(m.id);
    return std::unexpected(RegistryError(Kind::ModelNotServed, std::move(fields)));
  }

  Resolved out;
  out.lane = lane->name;
  out.model = model;
  out.route = *route;
  out.harness = *harness;
  out.program = lane->launcher.empty() ? harness->cli : lane->launcher;
  out.warnings = warnings_for(*this, *harness, *route, model);
  return out;
}

std::optional<RegistryError> Registry::preflight(const Resolved& resolved) const {
  if (!resolved.program.empty() && !Harness::found_on_path(resolved.program)) {
    return RegistryError(RegistryError::Kind::HarnessNotInstalled,
                         {resolved.harness.name, resolved.program});
  }
  if (!resolved.route.key_present()) {
    return RegistryError(RegistryError::Kind::KeyNotSet,
                         {resolved.route.name, resolved.route.env_key});
  }
  return std::nullopt;
}

std::vector<std::string> Registry::lane_names() const { return names_of(lanes); }
std::vector<std::string> Registry::route_names() const { return names_of(routes); }
std::vector<std::string> Registry::harness_names() const { return names_of(harnesses); }

std::vector<std::string> Registry::routes_serving(std::string_view model) const {
  std::vector<std::string> out;
  for (const Route& route : routes) {
    if (serves(route, model)) out.push_back(route.name);
  }
  return out;
}

std::vector<std::string> Registry::reachable_routes_serving(std::string_view model,
                                                            const Harness& harness) const {
  std::vector<std::string> out = routes_serving(model);
  if (harness.reaches.empty()) return out;
  std::erase_if(out, [&](const std::string& name) {
    return std::find(harness.reaches.begin(), harness.reaches.end(), name) ==
           harness.reaches.end();
  });
  return out;
}

}  // namespace registry
