// Helpers the verbs share around one child run: turning a planned
// Invocation into a capture, timing it, and resolving registry lanes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/agent_error.h"
#include "engine/engine.h"
#include "proc/capture.h"
#include "registry.h"

namespace cli {

// Captures `inv` with its program already resolved to `program_path`, with
// `status_line` (possibly empty) drawn under it on a terminal.
proc::Outcome run_invocation(const engine::Invocation& inv, const std::string& program_path,
                             const std::optional<std::string>& cwd,
                             const std::optional<std::string>& input,
                             std::chrono::seconds deadline, proc::StatusText status_line = {});

// The registry lane `name` with no overrides; the registry's message as a
// Usage error when there is none.
std::expected<std::unique_ptr<registry::Resolved>, AgentError> resolve_lane(
    std::string_view name);

}  // namespace cli
