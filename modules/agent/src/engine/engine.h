// The six built-in engines, the four tool tiers, and the plan of one child
// process (`Invocation`). Planners only compute; running is proc::capture's.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent_error.h"

namespace engine {

enum class Engine { Glm, Gemini, Claude, Zai, Local, KilnAgent };
enum class Tools { None, Ro, Rw, Yolo };

inline constexpr std::array<Engine, 6> kAllEngines = {
    Engine::Glm, Engine::Gemini, Engine::Claude, Engine::Zai, Engine::Local, Engine::KilnAgent};

// Case-insensitive; accepts the names and aliases of the engine table.
std::expected<Engine, cli::AgentError> parse_engine(std::string_view text);
std::expected<Tools, cli::AgentError> parse_tools(std::string_view text);

std::string_view name(Engine e);          // "glm", ..., "kiln-agent"
std::string_view program(Engine e);       // "ollama", "agy", ...
std::string_view default_model(Engine e); // "glm-5.2:cloud", "gemma4:12b" or ""
std::string_view character(Engine e);
std::string_view name(Tools t);           // "none", "ro", "rw", "yolo"

// The plan of one child process.
struct Invocation {
  std::string program;
  std::vector<std::string> args;
  std::vector<const char*> env_remove;  // fixed names of this program
  std::map<std::string, std::string> env;
  bool prompt_on_stdin = false;
};

// "m" -> "m:cloud" unless it already names a tag.
std::string cloud_model(std::string_view model);
// The tier's grant for Claude Code, on every path that starts it (the CLI
// itself, `ollama launch claude ... --`, run-glm). Without it the CLI offers
// the model its whole tool set and the user's own MCP servers, and runs
// whatever the user's settings allow; so ro and rw name the tools offered
// as well as approve them, and none offers none.
std::vector<std::string> claude_tool_args(Tools tier);
// Google's agent CLI has no per-tool grant: only its sandbox, or no guard.
std::string_view agy_tool_arg(Tools tier);

std::expected<Invocation, cli::AgentError> plan(Engine e, const std::optional<std::string>& model,
                                                Tools tier, std::string_view prompt);

// The absolute path util::find_program gives for `program`, or the bare
// name when it finds none (the spawn then fails with the system's word).
std::string resolve_program(std::string_view program);
// Whether the engine's program is installed: the same search, so an engine
// that probes present is the one a run starts.
bool probe(Engine e);

}  // namespace engine
