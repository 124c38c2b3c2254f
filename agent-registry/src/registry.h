// The agent registry: routes (provider endpoints), models, harnesses (agent
// CLIs) and lanes (a named model + route + harness), plus merging a fleet
// file over the built-in catalogue, resolving a lane for a run, and the
// preflight checks that tell whether it can run on this node.
//
// Every list keeps its order: it is the order of lookup (first match wins)
// and of listing.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace registry {

enum class Billing { Plan, Tokens, Local };
enum class Thinking { Unknown, Never, Optional, Mandatory };
enum class Dialect { Anthropic, OpenAiChat, OpenAiResponses, Vertex, Cloudflare, Native };

// JSON texts ("plan", "open-ai-chat", ...) and display names ("OpenAiChat").
std::string_view to_json_text(Billing b);
std::string_view to_json_text(Thinking t);
std::string_view to_json_text(Dialect d);
std::string_view display_name(Dialect d);

struct Model {
  std::string id;
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> max_output;
  std::optional<double> price_in;
  std::optional<double> price_out;
  Thinking thinking = Thinking::Unknown;
  std::vector<std::string> efforts;

  Model thinks_by_default(std::vector<std::string> efforts) const;
  Model thinks_throttled(std::vector<std::string> efforts) const;
  bool operator==(const Model&) const = default;
};

struct Route {
  std::string name;
  std::string label;
  Dialect dialect = Dialect::OpenAiChat;
  std::string base_url;
  std::string env_key;
  Billing billing = Billing::Tokens;
  std::vector<Model> models;

  // True when no key is needed, or its variable is set to a non-blank text.
  bool key_present() const;
  bool operator==(const Route&) const = default;
};

struct Harness {
  std::string name;
  std::string label;
  std::string cli;
  Dialect dialect = Dialect::OpenAiChat;
  bool pins_route = false;
  std::vector<std::string> reaches;
  bool context_caching = false;
  std::map<std::string, std::string> env;  // sorted by name (byte order)
  std::vector<std::string> args;

  // Whether `program` is an executable file found by util::find_program,
  // the same search that picks the file a run starts (an empty program
  // counts as found).
  static bool found_on_path(std::string_view program);
  bool operator==(const Harness&) const = default;
};

struct Lane {
  std::string name;
  std::string label;
  std::string model;
  std::string route;
  std::string harness;
  std::vector<std::string> aliases;
  std::string character;
  std::string launcher;

  // Trimmed, lower-cased query against the lower-cased name and aliases.
  bool matches(std::string_view query) const;
  // The same for a query already trimmed and lower-cased, so a scan over
  // many lanes folds the query once.
  bool matches_lowered(std::string_view lowered_query) const;
  bool operator==(const Lane&) const = default;
};

struct Overrides {
  std::optional<std::string> model;
  std::optional<std::string> route;
  std::optional<std::string> harness;
};

class RegistryError {
 public:
  enum class Kind {
    NoSuchLane,
    NoSuchRoute,
    NoSuchHarness,
    LaneRouteMissing,
    LaneHarnessMissing,
    ModelNotServed,
    HarnessNotInstalled,
    KeyNotSet,
  };
  RegistryError(Kind kind, std::vector<std::string> fields);

  Kind kind() const { return kind_; }
  // The user-facing message (the Display form).
  std::string message() const;

 private:
  Kind kind_;
  std::vector<std::string> fields_;  // the texts the message shows, in order
};

class Warning {
 public:
  enum class Kind { UncachedPlan, DialectMismatch, UnpinnedRoute };
  Warning(Kind kind, std::vector<std::string> fields);

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
  std::vector<std::string> fields_;
};

// A lane ready to plan: owns copies of everything it needs.
struct Resolved {
  std::string lane;
  std::string model;
  Route route;
  Harness harness;
  std::string program;  // the lane's launcher, else the harness's cli
  std::vector<Warning> warnings;

  // Replaces {model}, {route}, {base_url}, {env_key}, {key} in that order.
  std::string subst(std::string_view tmpl, std::string_view key) const;
  // The harness env with templates expanded; {key} is the route's key.
  std::map<std::string, std::string> env() const;
  // The harness args with templates expanded; {key} always expands to "",
  // so a key never lands on a command line.
  std::vector<std::string> args() const;
};

struct Registry {
  std::vector<Route> routes;
  std::vector<Harness> harnesses;
  std::vector<Lane> lanes;

  // Lays `file` over this registry: same-named records are replaced whole
  // in place, new ones appended in file order.
  void merge(Registry file);
  std::expected<Resolved, RegistryError> resolve(std::string_view query,
                                                 const Overrides& overrides) const;
  // The second half of resolve, for a lane record already found (by name
  // or alias, first in registry order); `lane` must be one of `lanes`.
  std::expected<Resolved, RegistryError> resolve_lane(const Lane& lane,
                                                      const Overrides& overrides) const;
  // Program installed (HarnessNotInstalled) first, then key set (KeyNotSet).
  std::optional<RegistryError> preflight(const Resolved& resolved) const;

  std::vector<std::string> lane_names() const;
  std::vector<std::string> route_names() const;
  std::vector<std::string> harness_names() const;
  std::vector<std::string> routes_serving(std::string_view model) const;
  std::vector<std::string> reachable_routes_serving(std::string_view model,
                                                    const Harness& harness) const;
};

// The largest registry file read. Real files hold a few hundred records;
// this leaves room for generated ones while keeping a runaway file from
// costing every command its memory.
inline constexpr std::size_t kMaxFileBytes = 256u << 20;

// The built-in catalogue, or the catalogue merged with the registry file at
// `path`. Never fails: a missing, unreadable, non-regular or non-UTF-8 file
// is ignored silently; a file that does not parse or is larger than
// kMaxFileBytes is reported once on standard error and ignored whole.
Registry load(const std::optional<std::string>& path);

// Parses registry JSON text. The error is the full reader message ending in
// " at line L column C".
std::expected<Registry, std::string> parse_registry(std::string_view text);

// The registry as compact JSON in the format parse_registry reads (every
// record as an object with all its fields; absent numbers left out).
std::string write_registry(const Registry& registry);

}  // namespace registry
