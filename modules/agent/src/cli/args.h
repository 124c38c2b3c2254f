// The one option reader every verb uses, read the way GNU getopt_long
// reads a command line:
//   - an option that takes a value takes the next argument, whatever it
//     is, or the text after "=" in "--name=value";
//   - "--" ends the options: everything after it is positional;
//   - a word of one dash and a letter ("-x") is an option, while "-" (the
//     standard-input marker) and "-5" or "- x" are positionals;
//   - options and positionals may come in any order.
// A value option with nothing after it, a value option given twice with
// different values, a value given to a flag and (for the verbs that refuse
// them) an unknown option are usage errors naming the option.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent_error.h"

namespace cli {

using Args = std::vector<std::string>;

struct OptionSpec {
  std::string_view name;  // with its dashes: "--timeout"
  bool takes_value;
};

// What a verb does with an option it does not know.
enum class UnknownOptions {
  Refuse,  // a usage error naming it, with the closest known option
  Ignore,  // dropped, as a read-only verb may afford
};

struct ReadArgs {
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> flags;
  Args positionals;  // in the order given

  std::optional<std::string> value(std::string_view option) const;
  bool has(std::string_view flag) const { return flags.contains(flag); }
};

std::expected<ReadArgs, AgentError> read_args(const Args& args, std::span<const OptionSpec> known,
                                              UnknownOptions unknown);

// True when some argument equals `flag` exactly.
bool has_flag(const Args& args, std::string_view flag);

// An unsigned decimal with an optional single leading "+", or nullopt for
// anything else (empty, a sign alone, other characters, overflow).
std::optional<unsigned long long> parse_unsigned(std::string_view text);

}  // namespace cli
