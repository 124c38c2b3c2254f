// The registry's face towards the rest of the program: loading the fleet's
// registry file over the built-in catalogue, resolution and preflight with
// plain error texts, and the provider projection — a TOML file that tells
// the in-house engine which OpenAI-compatible endpoints exist and which
// variable holds each one's key (never the key itself).
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "registry.h"

namespace config {

// ⟨live fleet home⟩/config/registry.json over the catalogue; the catalogue
// alone without a live fleet home. Loaded afresh on every call.
registry::Registry registry();

// Resolves a lane by name (blank or absent: "claude") with overrides; the
// error is the registry's message.
std::expected<registry::Resolved, std::string> resolve(std::optional<std::string_view> name,
                                                       const registry::Overrides& overrides);

// The same lookup in a registry the caller already loaded, for a command
// that asks about several names.
std::expected<registry::Resolved, std::string> resolve_in(const registry::Registry& reg,
                                                          std::optional<std::string_view> name,
                                                          const registry::Overrides& overrides);

// Preflight: the lane's route has a real origin (not a placeholder under
// the reserved ".invalid" domain, which only the registry file can replace),
// the lane's program is installed and its key is set.
std::expected<void, std::string> runnable(const registry::Resolved& resolved);

// Whether the lane's program exists on this node (empty counts as yes).
bool installed(const registry::Resolved& resolved);

// For a child whose environment names AI_PROVIDER: rewrites the projection
// and points AGENT_BYO_CONFIG at it. Other children are left alone. On an
// I/O error the environment is unchanged.
std::expected<void, std::string> attach_byo(std::map<std::string, std::string>& env);

// Writes the projection to ⟨init fleet home or .⟩/var/registry-providers.toml
// and returns that path. The file is replaced atomically, so a concurrent
// reader sees the old text or the new one, never a torn one.
std::expected<std::string, std::string> write_byo_providers(const registry::Registry& reg);

// The projection text: a fixed header, then one table per route that speaks
// open-ai-chat and has both an endpoint and a key variable.
std::string byo_providers_toml(const registry::Registry& reg);

}  // namespace config
