// Argument helpers every verb uses. Options take their value from the
// argument right after their first exact occurrence; an option in last
// position is absent; there is no "--opt=value" form.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

using Args = std::vector<std::string>;

// The arguments that are neither flags nor the values of the seven value
// flags (--db --cwd --role --model --tools --engine --timeout).
Args positionals(const Args& args);

// True when some argument equals `flag` exactly.
bool has_flag(const Args& args, std::string_view flag);

// The argument after the first occurrence of `flag`, if there is one.
std::optional<std::string> flag_value(const Args& args, std::string_view flag);

// An unsigned decimal with an optional single leading "+", or nullopt for
// anything else (empty, a sign alone, other characters, overflow).
std::optional<unsigned long long> parse_unsigned(std::string_view text);

// A deadline option in whole seconds: an unsigned decimal as
// parse_unsigned reads it, anything else (or absence) gives `fallback`, and
// values above `cap` become `cap`.
std::chrono::seconds seconds_option(const Args& args, std::string_view flag,
                                    unsigned long long fallback, unsigned long long cap);

}  // namespace cli
