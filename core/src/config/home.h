// The fleet home: the per-user directory (~/.kestrel by default) holding the
// ledger, the registry file, the node file and the provider projection.
// Nothing about the fleet home fails: an absent result means "no fleet
// home" and callers fall back to their own defaults.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace config {

// The pure decision rule: a non-empty explicit home wins unchanged; else
// ⟨user home⟩/.kestrel when that directory exists (`kestrel_dir_exists`);
// else absent.
std::optional<std::string> home_base(const std::optional<std::string>& explicit_home,
                                     const std::optional<std::string>& user_home,
                                     bool kestrel_dir_exists);

// The fleet home for reading existing state: $KESTREL_HOME, or
// $HOME/.kestrel only when it already is a directory.
std::optional<std::string> home_base_live();

// The fleet home for creating state: $KESTREL_HOME, or $HOME/.kestrel
// whether or not it exists.
std::optional<std::string> home_base_for_init();

// This user's private directory on this machine for what `work` keeps
// between the runs of a node: its run locks and its kept reports.
// ⟨$KESTREL_RUNTIME_DIR, else /var/tmp⟩/kestrel-⟨effective uid⟩, as tmux
// places its sockets. Every run of the node must find the same one, from a
// terminal, cron, a service manager or `env -i`, whatever $KESTREL_HOME or
// $HOME say, so it depends on none of them; /var/tmp is on every system,
// local to the machine, and kept across reboots (a kept report must
// outlive one). The error: $KESTREL_RUNTIME_DIR is not an absolute path
// (a relative one would name another directory from each working
// directory).
std::expected<std::string, std::string> run_state_dir();

}  // namespace config
