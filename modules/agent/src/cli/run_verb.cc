#include "cli/run_verb.h"

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "cli/answer_output.h"
#include "cli/deadline_option.h"
#include "cli/json_writer.h"
#include "cli/launch.h"
#include "cli/progress.h"
#include "cli/prompt_input.h"
#include "cli/suggest.h"
#include "config/providers.h"
#include "engine/engine.h"
#include "engine/lane.h"
#include "proc/signals.h"
#include "util/program_search.h"
#include "util/sys.h"
#include "util/text.h"

namespace cli {
namespace {

constexpr unsigned long long kDefaultTimeout = 600;
constexpr unsigned long long kMaxTimeout = 3600;

// The target of one run: a built-in engine or a resolved registry lane.
struct Selection {
  std::variant<engine::Engine, std::unique_ptr<registry::Resolved>> target;

  const registry::Resolved* lane() const {
    const auto* p = std::get_if<std::unique_ptr<registry::Resolved>>(&target);
    return p ? p->get() : nullptr;
  }
  std::string name() const {
    if (const auto* l = lane()) return l->lane;
    return std::string(engine::name(std::get<engine::Engine>(target)));
  }
  std::string model_label() const {
    if (const auto* l = lane()) return l->model;
    return std::string(engine::default_model(std::get<engine::Engine>(target)));
  }
};

// Registry look-ups by name without overrides. Reading the target may ask
// about a name up to three times; the registry file is read once, and only
// when a name is not a built-in engine or a note needs it.
class LaneLookup {
 public:
  std::expected<registry::Resolved, std::string> operator()(std::string_view name) {
    if (!registry_) registry_ = config::registry();
    return config::resolve_in(*registry_, name, {});
  }
  // Every lane's name, for a suggestion.
  std::vector<std::string> lane_names() {
    if (!registry_) registry_ = config::registry();
    std::vector<std::string> names;
    for (const auto& lane : registry_->lanes) names.push_back(lane.name);
    return names;
  }

 private:
  std::optional<registry::Registry> registry_;
};

// "note: 'glm' is also a registry lane (...)" when a built-in name the user
// typed is shadowing a lane that runs something else.
void print_shadow_note(engine::Engine e, LaneLookup& lookup, std::ostream& err) {
  const std::string_view name = engine::name(e);
  auto lane = lookup(name);
  if (!lane || lane->program == engine::program(e)) return;
  err << "note: '" << name << "' is also a registry lane (" << util::controls_escaped(lane->model)
      << " on " << util::controls_escaped(lane->route.name) << " via "
      << util::controls_escaped(lane->program) << "). This run uses the built-in engine ("
      << engine::program(e) << "). Say `--lane " << name << "` for the registry's.\n";
}

std::expected<Selection, AgentError> select_target(const ReadArgs& args,
                                                   const std::optional<std::string>& pos_name,
                                                   LaneLookup& lookup, std::ostream& err) {
  if (auto lane = args.value("--lane")) {
    auto r = resolve_lane(*lane);
    if (!r) return std::unexpected(r.error());
    return Selection{std::move(*r)};
  }
  std::optional<std::string> name = args.value("--engine");
  if (!name) name = pos_name;
  if (!name) return Selection{engine::Engine::Glm};
  auto e = engine::parse_engine(*name);
  if (e) {
    print_shadow_note(*e, lookup, err);
    return Selection{*e};
  }
  if (auto r = lookup(*name)) {
    return Selection{std::make_unique<registry::Resolved>(std::move(*r))};
  }
  return std::unexpected(e.error());
}

// Lane steps before the spawn: preflight, planning, the provider projection
// and the lane's warnings.
std::expected<engine::Invocation, AgentError> plan_lane_target(const registry::Resolved& lane,
                                                               engine::Tools tier,
                                                               const std::string& prompt,
                                                               std::ostream& err) {
  if (auto ok = config::runnable(lane); !ok) {
    return std::unexpected(AgentError::failure(ok.error()));
  }
  auto inv = engine::plan_lane(lane, tier, prompt);
  if (!inv) return std::unexpected(inv.error());
  if (auto ok = config::attach_byo(inv->env); !ok) {
    return std::unexpected(
        AgentError::failure("writing the provider projection: " + ok.error()));
  }
  for (const auto& w : lane.warnings) {
    err << "warning: " << util::controls_escaped(w.message()) << '\n';
  }
  return inv;
}

}  // namespace

std::expected<Deadline, AgentError> run_timeout(const std::optional<std::string>& text) {
  return read_deadline(text, {std::chrono::seconds(kDefaultTimeout),
                              std::chrono::seconds(kMaxTimeout), "run"});
}

namespace {

constexpr OptionSpec kRunOptions[] = {
    {"--engine", true}, {"--lane", true},    {"--model", true}, {"--cwd", true},
    {"--tools", true},  {"--timeout", true}, {"--json", false},
};

// More words than `run` takes: most often a prompt of several words left
// unquoted, or a mistyped engine taken for the prompt.
AgentError too_many_arguments(const Args& pos, bool first_is_name, LaneLookup& lookup) {
  if (!first_is_name) {
    std::vector<std::string> names;
    for (const auto e : engine::kAllEngines) names.emplace_back(engine::name(e));
    for (auto& lane : lookup.lane_names()) names.push_back(std::move(lane));
    const std::vector<std::string_view> views(names.begin(), names.end());
    if (auto near = closest(pos[0], views)) {
      return AgentError::usage("'" + pos[0] + "' is not an engine or lane — did you mean " +
                               *near + "?");
    }
  }
  const std::size_t prompt_at = first_is_name ? 1 : 0;
  std::string words;
  for (std::size_t i = prompt_at; i < pos.size(); ++i) words += (i > prompt_at ? " " : "") + pos[i];
  return AgentError::usage("`run` takes one prompt, got " +
                           std::to_string(pos.size() - prompt_at) +
                           " words — quote a prompt of several words: \"" + words + "\"");
}

VerbResult run_request(const Args& argv, std::ostream& out, std::ostream& err) {
  auto read = read_args(argv, kRunOptions, UnknownOptions::Refuse);
  if (!read) return std::unexpected(read.error());
  const ReadArgs& args = *read;
  // A first positional is a name when it is an engine or a lane; else it
  // is the prompt. The registry is only asked for non-built-in words.
  const Args& pos = args.positionals;
  LaneLookup lookup;
  std::optional<std::string> pos_name, prompt_arg;
  if (!pos.empty()) {
    const bool is_name = engine::parse_engine(pos[0]) || lookup(pos[0]);
    if (pos.size() > (is_name ? 2u : 1u)) {
      return std::unexpected(too_many_arguments(pos, is_name, lookup));
    }
    if (is_name) {
      pos_name = pos[0];
      if (pos.size() > 1) prompt_arg = pos[1];
    } else {
      prompt_arg = pos[0];
    }
  }

  auto selection = select_target(args, pos_name, lookup, err);
  if (!selection) return std::unexpected(selection.error());

  engine::Tools tier = engine::Tools::None;
  if (auto t = args.value("--tools")) {
    auto parsed = engine::parse_tools(*t);
    if (!parsed) return std::unexpected(parsed.error());
    tier = *parsed;
  }
  const std::optional<std::string> model = args.value("--model");

  const auto deadline = run_timeout(args.value("--timeout"));
  if (!deadline) return std::unexpected(deadline.error());
  const std::chrono::seconds timeout = deadline->value;

  const std::optional<std::string> cwd = args.value("--cwd");
  if (cwd && !util::is_directory(*cwd)) {
    return std::unexpected(AgentError::usage("--cwd " + *cwd + " is not a directory"));
  }

  auto prompt = read_prompt(prompt_arg, err);
  if (!prompt) return std::unexpected(prompt.error());
  if (!deadline->warning.empty()) err << deadline->warning << '\n';

  engine::Invocation inv;
  std::optional<std::string> found_program;
  if (const registry::Resolved* lane = selection->lane()) {
    auto planned = plan_lane_target(*lane, tier, *prompt, err);
    if (!planned) return std::unexpected(planned.error());
    inv = std::move(*planned);
  } else {
    const engine::Engine e = std::get<engine::Engine>(selection->target);
    auto planned = engine::plan(e, model, tier, *prompt);
    if (!planned) return std::unexpected(planned.error());
    inv = std::move(*planned);
    // Looked up once: the path found here is the one started.
    found_program = util::find_program(inv.program);
    if (!found_program) {
      return std::unexpected(AgentError::failure(
          "engine '" + std::string(engine::name(e)) + "' needs `" + inv.program +
          "` which isn't installed — `kestrel agent list` shows the lanes"));
    }
  }
  // A built-in engine always takes the model; a lane only through its
  // AGENT_MODEL, and the header and JSON must name what really runs.
  bool model_used = model.has_value();
  if (const registry::Resolved* lane = selection->lane()) {
    model_used = engine::override_agent_model(inv, model);
    if (model && !model_used) {
      err << "warning: " << util::controls_escaped(engine::ignored_model_warning(*lane, *model))
          << '\n';
    }
  }

  const std::string name = selection->name();
  const std::string model_shown = model_used ? *model : selection->model_label();
  const std::string program_path =
      found_program ? *found_program : engine::resolve_program(inv.program);
  const bool show_model = model_used || !model_shown.empty();
  // The lane's name, its program and the model come from the registry or
  // the user: shown escaped here, given unchanged to the JSON output.
  const std::string name_shown = util::controls_escaped(name);
  err << "⇢ " << name_shown << " (" << util::controls_escaped(inv.program)
      << (show_model ? " · " : "") << util::controls_escaped(model_shown) << ") …\n";
  err.flush();

  const auto start = std::chrono::steady_clock::now();
  const proc::Outcome outcome =
      run_invocation(inv, program_path, cwd,
                     inv.prompt_on_stdin ? std::optional<std::string>(*prompt) : std::nullopt,
                     timeout, live_progress(err, timeout));
  const std::uint64_t duration = util::elapsed_ms(start);
  // The child's group is gone; we end by the interrupt as if it had
  // reached us alone, so that the shell sees it.
  if (outcome.interrupted != 0) {
    err.flush();
    proc::end_by_signal(outcome.interrupted);
  }
  const bool ok = outcome.code == 0 && !outcome.timed_out;

  if (args.has("--json")) {
    return write_answer(out, err, ok ? 0 : 1, [&](std::ostream& o) {
      JsonObjectWriter(o)
          .boolean("ok", ok)
          .string("engine", name)
          .string("model", model_shown)
          .string("program", program_path)
          .string("output", outcome.stdout_text)
          .string("stderr", outcome.stderr_text)
          .integer("code", outcome.code)
          .integer("duration_ms", static_cast<std::int64_t>(duration))
          .boolean("timed_out", outcome.timed_out)
          .finish();
    });
  }
  if (ok) {
    const int status =
        write_answer(out, err, 0, [&](std::ostream& o) { o << outcome.stdout_text << '\n'; });
    if (status == 0) err << "⇠ " << name_shown << " · " << duration << "ms\n";
    return status;
  }
  err << "kestrel-agent: " << name_shown << " failed: " << outcome.reason() << '\n';
  return 1;
}

}  // namespace

VerbResult cmd_run(const Args& args, std::ostream& out, std::ostream& err) {
  // An allocation that fails anywhere in the request (a prompt piped from
  // an endless source, an answer too large to hold twice) fails the run
  // like a child that failed, instead of aborting the process.
  try {
    return run_request(args, out, err);
  } catch (const std::bad_alloc&) {
    err << "kestrel-agent: the run failed: out of memory\n";
    return 1;
  }
}

}  // namespace cli
