// Planning the in-house engine's run on a ledger item: JSON report, a
// resumable session store, the project directory and ledger scope, and the
// optional park-and-resume of approval-tier actions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/agent_error.h"
#include "engine/engine.h"
#include "registry.h"

namespace engine {

// The operator's verdict on a parked action.
enum class Decision { Approve, Deny };
std::string_view name(Decision d);  // "approve", "deny"

// Carries an operator's verdict back into a parked run.
struct Resume {
  std::string action;   // the parked action's id
  std::string session;  // the engine session that holds it
  Decision decision = Decision::Deny;
};

struct WorkFlags {
  std::optional<std::uint32_t> max_iterations;  // absent: the engine's default
  std::optional<Resume> resume;
  std::string cwd;    // the project directory
  std::string db;     // the engine's session store, passed through as is
  std::string scope;  // ledger scope; the work runner always passes "fleet"
  bool park = false;  // stage approval-tier actions instead of rejecting them
};

// Appends the work flags to `inv.args`; a resume also stops the prompt from
// going to standard input. Program and environment are left alone.
void apply_work_flags(Invocation& inv, const WorkFlags& flags);

// The compiled-in kiln-agent engine with the work flags; the caller writes
// the brief to its standard input (unless resuming).
std::expected<Invocation, cli::AgentError> plan_work(const std::optional<std::string>& model,
                                                     Tools tier, const WorkFlags& flags);

// A registry lane with the work flags. Only a lane whose harness command is
// kiln-agent qualifies: no other harness takes the work flags.
std::expected<Invocation, cli::AgentError> plan_work_lane(const registry::Resolved& lane,
                                                          Tools tier, const WorkFlags& flags);

// The Usage error for a lane that cannot work a ledger item, naming the
// lane and its harness record's name (not the command).
cli::AgentError work_lane_refusal(std::string_view lane, std::string_view harness_name);

// The engine's default session store: $XDG_DATA_HOME (when not blank) or
// $HOME/.local/share, then "/kiln-agent/agent.db".
std::string default_db_path();

}  // namespace engine
