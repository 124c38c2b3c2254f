/*
 * Describes the six built-in engines and four tool tiers in two constant tables, turns user words
 * into their enum values, and plans how to start each engine. parse_engine and parse_tools
 * lower-case their input and search names, then aliases, while the accessors index the tables
 * directly by enum value. plan combines an engine, an optional model, a tier and the prompt into
 * an Invocation: the program, its arguments, the environment keys to drop, and whether the prompt
 * goes on stdin. resolve_program and probe look the program up through util::find_program.
 */
#include "engine/engine.h"

#include <string>

#include "util/program_search.h"
#include "util/sys.h"
#include "util/text.h"

namespace engine {
namespace {

// One row of kEngines. An empty default_model means plan passes a model only when the caller gives
// one; character is free text returned by character().
struct EngineInfo {
  Engine engine;
  std::string_view name;
  std::array<std::string_view, 2> aliases;  // "" marks an unused slot
  std::string_view program;
  std::string_view default_model;
  std::string_view character;
};

// Row i must be the engine whose enum value is i, because info() indexes by that value instead of
// searching. Glm and Local share the program ollama, but the word "ollama" is Local's alias, so it
// parses to Local, not Glm.
constexpr std::array<EngineInfo, 6> kEngines = {{
    {Engine::Glm, "glm", {"ollama-cloud", ""}, "ollama", "glm-5.2:cloud",
     "Claude Code on a GLM model of your Ollama cloud plan, started by `ollama launch` — "
     "uses tools (the default)"},
    {Engine::Gemini, "gemini", {"agy", "antigravity"}, "agy", "",
     "Google's agent CLI, on your own Google login — a second agent with other blind spots"},
    {Engine::Claude, "claude", {"", ""}, "claude", "",
     "Claude Code on the Claude account it is signed in to"},
    {Engine::Zai, "zai", {"z.ai", ""}, "run-glm", "",
     "Claude Code on GLM from z.ai, paid per token through the `run-glm` launcher"},
    {Engine::Local, "local", {"ollama", ""}, "ollama", "gemma4:12b",
     "a model on this machine's Ollama: text in, text out, no tools"},
    {Engine::KilnAgent, "kiln-agent", {"kiln", "kiln_agent"}, "kiln-agent", "",
     "the fleet's own agent loop, the engine `work` runs — approves actions by tool tier"},
}};

struct ToolsInfo {
  Tools tier;
  std::string_view name;
  std::array<std::string_view, 2> aliases;
};

// Same ordering rule as kEngines: name(Tools) reads row static_cast<size_t>(tier).
constexpr std::array<ToolsInfo, 4> kTiers = {{
    {Tools::None, "none", {"", ""}},
    {Tools::Ro, "ro", {"read", "readonly"}},
    {Tools::Rw, "rw", {"write", ""}},
    {Tools::Yolo, "yolo", {"all", ""}},
}};

const EngineInfo& info(Engine e) { return kEngines[static_cast<std::size_t>(e)]; }

// Expects lower-cased text, since every name and alias here is lower-case. Empty alias slots are
// skipped, so an empty word matches nothing and returns nullptr. The first matching row in table
// order wins: "Kiln" arrives as "kiln" and finds KilnAgent through its alias.
template <typename Info>
const Info* find_by_name(const auto& table, std::string_view lowered) {
  for (const Info& row : table) {
    if (row.name == lowered) return &row;
    for (std::string_view alias : row.aliases) {
      if (!alias.empty() && alias == lowered) return &row;
    }
  }
  return nullptr;
}

// The keys the caller's environment may carry that would steer a signed-in
// agent onto someone else's account or provider.
constexpr const char* kAnthropicKeys[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"};
// Used for kiln-agent: the two Anthropic keys plus AI_PROVIDER and GCP_PROJECT. Claude drops only
// kAnthropicKeys, and the other engines drop none.
constexpr const char* kKilnScrub[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "AI_PROVIDER",
                                      "GCP_PROJECT"};

// Appends the pair only when a model is given; with none, the command line names no model.
void add_model(std::vector<std::string>& args, const std::optional<std::string>& model) {
  if (!model) return;
  args.push_back("--model");
  args.push_back(*model);
}

void append(std::vector<std::string>& args, std::vector<std::string> more) {
  for (std::string& a : more) args.push_back(std::move(a));
}

}  // namespace

// The error message echoes the lower-cased word, not the word as typed.
std::expected<Engine, cli::AgentError> parse_engine(std::string_view text) {
  const std::string lowered = util::to_lower(text);
  if (const auto* row = find_by_name<EngineInfo>(kEngines, lowered)) return row->engine;
  return std::unexpected(cli::AgentError::usage(
      "unknown engine '" + lowered +
      "' — pick one of: glm, gemini, claude, zai, local, kiln-agent"));
}

std::expected<Tools, cli::AgentError> parse_tools(std::string_view text) {
  const std::string lowered = util::to_lower(text);
  if (const auto* row = find_by_name<ToolsInfo>(kTiers, lowered)) return row->tier;
  return std::unexpected(cli::AgentError::usage("unknown --tools mode '" + lowered +
                                                "' — pick one of: none, ro, rw, yolo"));
}

std::string_view name(Engine e) { return info(e).name; }
std::string_view program(Engine e) { return info(e).program; }
std::string_view default_model(Engine e) { return info(e).default_model; }
std::string_view character(Engine e) { return info(e).character; }
std::string_view name(Tools t) { return kTiers[static_cast<std::size_t>(t)].name; }

// Any colon counts as a tag: "glm-5.3" becomes "glm-5.3:cloud", while "glm-5.2:cloud" and
// "foo:latest" pass through unchanged.
std::string cloud_model(std::string_view model) {
  std::string out(model);
  if (model.find(':') == std::string_view::npos) out += ":cloud";
  return out;
}

std::vector<std::string> claude_tool_args(Tools tier) {
  // `--tools` is what the model is offered; `--allowedTools` only
  // pre-approves, and in `-p` mode a tool that is offered but not approved
  // is refused, so ro and rw need both. `--strict-mcp-config` with no
  // `--mcp-config` loads no MCP server, not even the user's own.
  switch (tier) {
    case Tools::None:
      return {"--tools", "", "--strict-mcp-config"};
    case Tools::Ro:
      return {"--tools", "Read,Grep,Glob", "--allowedTools", "Read,Grep,Glob",
              "--strict-mcp-config"};
    case Tools::Rw:
      return {"--tools", "Read,Grep,Glob,Edit,Write", "--allowedTools",
              "Read,Grep,Glob,Edit,Write", "--strict-mcp-config"};
    case Tools::Yolo:
      return {"--dangerously-skip-permissions"};
  }
  // Reached only for a value outside the four enumerators, and adds no arguments.
  return {};
}

// Gemini gets only two states: none and ro both sandbox, while rw and yolo both skip permissions.
std::string_view agy_tool_arg(Tools tier) {
  return tier == Tools::None || tier == Tools::Ro ? "--sandbox"
                                                  : "--dangerously-skip-permissions";
}

std::expected<Invocation, cli::AgentError> plan(Engine e, const std::optional<std::string>& model,
                                                Tools tier, std::string_view prompt) {
  Invocation inv;
  inv.program = std::string(program(e));
  switch (e) {
    // The default "glm-5.2:cloud" already carries a tag, so cloud_model leaves it as is. The
    // claude tool flags follow "--" and -p.
    case Engine::Glm:
      inv.args = {"launch", "claude", "--model",
                  cloud_model(model ? *model : std::string(default_model(e))), "--", "-p"};
      append(inv.args, claude_tool_args(tier));
      inv.prompt_on_stdin = true;
      break;
    // The prompt travels as an argument rather than on stdin, and --model comes after the tool
    // flag.
    case Engine::Gemini:
      inv.args = {"-p", std::string(prompt), std::string(agy_tool_arg(tier))};
      add_model(inv.args, model);
      break;
    case Engine::Claude:
      inv.args = {"-p"};
      add_model(inv.args, model);
      append(inv.args, claude_tool_args(tier));
      // Drops the Anthropic keys so the signed-in account is used; Zai's case keeps them.
      inv.env_remove.assign(std::begin(kAnthropicKeys), std::end(kAnthropicKeys));
      inv.prompt_on_stdin = true;
      break;
    case Engine::Zai:
      inv.args = {"-p"};
      add_model(inv.args, model);
      append(inv.args, claude_tool_args(tier));
      inv.prompt_on_stdin = true;
      break;
    case Engine::Local:
      // Any tier but none is a usage error, raised before any argument is built.
      if (tier != Tools::None) {
        return std::unexpected(cli::AgentError::usage(
            "local ollama models are text-only (no tools) — use `--engine glm` for a "
            "tool-using run"));
      }
      // "--" ends the options: a piped brief that starts with "-" is the
      // prompt, not flags for ollama.
      inv.args = {"run", "--hidethinking", model ? *model : std::string(default_model(e)), "--",
                  std::string(prompt)};
      break;
    case Engine::KilnAgent:
      // Has no subcommand: just the optional model and --tools with the tier's canonical name, so
      // a user's "read" arrives as "ro".
      add_model(inv.args, model);
      inv.args.push_back("--tools");
      inv.args.push_back(std::string(name(tier)));
      inv.env_remove.assign(std::begin(kKilnScrub), std::end(kKilnScrub));
      inv.prompt_on_stdin = true;
      break;
  }
  return inv;
}

// Returns the path found, or the bare name when the search finds nothing.
std::string resolve_program(std::string_view program) {
  return util::find_program(program).value_or(std::string(program));
}

// True only when the program is found; it does not start the program.
bool probe(Engine e) { return util::find_program(program(e)).has_value(); }

}  // namespace engine
