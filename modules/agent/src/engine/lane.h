// Planning a one-shot print-mode run of a registry lane: the lane's own
// program, arguments and environment, plus the harness-specific arguments
// that carry the prompt and the tool grant.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/agent_error.h"
#include "engine/engine.h"
#include "registry.h"

namespace engine {

// Refuses (Usage) a lane without a harness process, and any harness other
// than agy, claude, ollama or kiln-agent: those cannot express a tool grant,
// whatever the tier.
std::expected<Invocation, cli::AgentError> plan_lane(const registry::Resolved& lane, Tools tier,
                                                     std::string_view prompt);

// A model override reaches a lane only through the AGENT_MODEL its harness
// sets; a lane whose environment lacks it keeps its own model. True when
// `model` was given and applied.
bool override_agent_model(Invocation& inv, const std::optional<std::string>& model);

// The warning (without "warning: ") for a --model that `lane` cannot take.
std::string ignored_model_warning(const registry::Resolved& lane, std::string_view model);

}  // namespace engine
