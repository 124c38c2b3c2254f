// The help texts and the description, byte for byte as users and scripts
// see them. Each is printed followed by one "\n".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cli {

// The whole usage: every verb, every option, the examples.
const std::string& usage_text();

// One verb's usage (its synopsis, options and one example), for
// `VERB --help` and `help VERB`; nullopt for a word that is no verb.
// "engines" is `list` by another name.
std::optional<std::string> verb_usage(std::string_view verb);

extern const char* const kDescription;

}  // namespace cli
