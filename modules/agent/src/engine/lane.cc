#include "engine/lane.h"

#include <string>

namespace engine {
namespace {

// Variables that would leak the caller's keys, provider, model or cloud
// project into a lane that did not set them itself.
constexpr const char* kScrubList[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "AI_PROVIDER",
                                      "AGENT_MODEL", "GCP_PROJECT"};

struct TierArgs {
  std::vector<std::string> args;
  bool prompt_on_stdin;
};

cli::AgentError no_harness_process() {
  return cli::AgentError::usage(
      "that lane has no harness process — it is a direct-API lane, which `kestrel agent` "
      "cannot spawn. Give it a harness with `--harness kiln-agent`.");
}

cli::AgentError grant_not_expressible(const std::string& harness) {
  return cli::AgentError::usage(
      "kestrel does not drive the '" + harness +
      "' harness in print mode — its tool grant cannot be expressed, so a --tools tier here "
      "would be a claim kestrel cannot keep. Run `" +
      harness + "` directly, or pick the lane's kiln-agent form with --harness kiln-agent.");
}

// The comparison is exact: a harness spelled "Claude" is not one we know
// how to grant tools to.
std::expected<TierArgs, cli::AgentError> tier_args(const std::string& harness, Tools tier,
                                                   std::string_view prompt) {
  if (harness.empty()) return std::unexpected(no_harness_process());
  if (harness == "agy") {
    return TierArgs{{"-p", std::string(prompt), std::string(agy_tool_arg(tier))}, false};
  }
  if (harness == "claude" || harness == "ollama") {
    // Both are Claude Code: the CLI itself, or `ollama launch claude ... --`.
    TierArgs out{{"-p"}, true};
    for (std::string& a : claude_tool_args(tier)) out.args.push_back(std::move(a));
    return out;
  }
  if (harness == "kiln-agent") return TierArgs{{"--tools", std::string(name(tier))}, true};
  return std::unexpected(grant_not_expressible(harness));
}

}  // namespace

std::expected<Invocation, cli::AgentError> plan_lane(const registry::Resolved& lane, Tools tier,
                                                     std::string_view prompt) {
  auto tier_part = tier_args(lane.harness.cli, tier, prompt);
  if (!tier_part) return std::unexpected(std::move(tier_part.error()));

  Invocation inv;
  inv.program = lane.program;
  // The lane's own arguments come first: a launcher such as `ollama launch
  // claude ... --` ends them with "--", so the grant reaches the harness.
  inv.args = lane.args();
  for (std::string& a : tier_part->args) inv.args.push_back(std::move(a));
  inv.env = lane.env();
  for (const char* var : kScrubList) {
    if (!inv.env.contains(var)) inv.env_remove.push_back(var);
  }
  inv.prompt_on_stdin = tier_part->prompt_on_stdin;
  return inv;
}

bool override_agent_model(Invocation& inv, const std::optional<std::string>& model) {
  if (!model) return false;
  auto it = inv.env.find("AGENT_MODEL");
  if (it == inv.env.end()) return false;
  it->second = *model;
  return true;
}

std::string ignored_model_warning(const registry::Resolved& lane, std::string_view model) {
  const std::string own = lane.model.empty() ? "its harness's default model"
                                             : "its own model " + lane.model;
  return "lane '" + lane.lane + "' takes no model override — --model " + std::string(model) +
         " is ignored; it runs " + own;
}

}  // namespace engine
