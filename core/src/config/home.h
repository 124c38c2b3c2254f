// The fleet home: the per-user directory (~/.kestrel by default) holding the
// ledger, the registry file, the node file and the provider projection.
// Nothing here fails: an absent result means "no fleet home" and callers
// fall back to their own defaults.
#pragma once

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

// Where this node's run locks live: ⟨fleet home⟩/var/locks when there is a
// fleet home (home_base_live), else ⟨$XDG_STATE_HOME, or $HOME/.local/state⟩
// /kestrel/locks (a fleet home is never created for them: its existence
// chooses the default ledger); absent when neither can be named.
std::optional<std::string> run_lock_dir();

}  // namespace config
