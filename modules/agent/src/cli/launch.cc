#include "cli/launch.h"

#include "config/providers.h"

namespace cli {

proc::Outcome run_invocation(const engine::Invocation& inv, const std::string& program_path,
                             const std::optional<std::string>& cwd,
                             const std::optional<std::string>& input,
                             std::chrono::seconds deadline, proc::StatusText status_line) {
  proc::Command cmd;
  cmd.program = program_path;
  cmd.args = inv.args;
  cmd.cwd = cwd;
  cmd.input = input;
  cmd.env_remove.assign(inv.env_remove.begin(), inv.env_remove.end());
  cmd.env = inv.env;
  cmd.deadline = deadline;
  cmd.status_line = std::move(status_line);
  return proc::capture(cmd);
}

std::expected<std::unique_ptr<registry::Resolved>, AgentError> resolve_lane(
    std::string_view name) {
  auto r = config::resolve(name, {});
  if (!r) return std::unexpected(AgentError::usage(r.error()));
  return std::make_unique<registry::Resolved>(std::move(*r));
}

}  // namespace cli
