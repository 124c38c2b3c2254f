#include "engine/work_plan.h"

#include "engine/lane.h"
#include "util/sys.h"
#include "util/text.h"

namespace engine {

std::string_view name(Decision d) { return d == Decision::Approve ? "approve" : "deny"; }

void apply_work_flags(Invocation& inv, const WorkFlags& flags) {
  inv.args.insert(inv.args.end(),
                  {"--json", "--cwd", flags.cwd, "--db", flags.db, "--scope", flags.scope});
  if (flags.max_iterations) {
    inv.args.insert(inv.args.end(), {"--max-iterations", std::to_string(*flags.max_iterations)});
  }
  // Rejecting is the engine's own default, so only parking is spelled out.
  if (flags.park) inv.args.insert(inv.args.end(), {"--approvals", "park"});
  if (const auto& r = flags.resume) {
    inv.args.insert(inv.args.end(), {"--confirm-action", r->action, "--session", r->session,
                                     "--decision", std::string(name(r->decision))});
    // The parked session already holds the conversation; new input would
    // start another turn.
    inv.prompt_on_stdin = false;
  }
}

std::expected<Invocation, cli::AgentError> plan_work(const std::optional<std::string>& model,
                                                     Tools tier, const WorkFlags& flags) {
  auto inv = plan(Engine::KilnAgent, model, tier, "");
  if (inv) apply_work_flags(*inv, flags);
  return inv;
}

cli::AgentError work_lane_refusal(std::string_view lane, std::string_view harness_name) {
  return cli::AgentError::usage(
      "lane '" + std::string(lane) + "' runs the '" + std::string(harness_name) +
      "' harness, which cannot work a ledger item — the work lane needs the in-house loop, "
      "whose --json/--db/--scope/--approvals flags no other harness accepts. Pick a kiln-agent "
      "lane, or add --harness kiln-agent if the route serves it.");
}

std::expected<Invocation, cli::AgentError> plan_work_lane(const registry::Resolved& lane,
                                                          Tools tier, const WorkFlags& flags) {
  if (lane.harness.cli != "kiln-agent") {
    return std::unexpected(work_lane_refusal(lane.lane, lane.harness.name));
  }
  auto inv = plan_lane(lane, tier, "");
  if (inv) apply_work_flags(*inv, flags);
  return inv;
}

std::string default_db_path() {
  std::string base;
  const auto xdg = util::env_text("XDG_DATA_HOME");
  if (xdg && !util::is_blank(*xdg)) {
    base = *xdg;
  } else {
    base = util::env_text("HOME").value_or("") + "/.local/share";
  }
  return base + "/kiln-agent/agent.db";
}

}  // namespace engine
