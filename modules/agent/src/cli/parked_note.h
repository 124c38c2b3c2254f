// The line after a park's trailer that gives the operator the resume
// command with the real ids, ready to paste.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cli {

// "note: resume with: kestrel agent work ⟨item⟩ --resume-action ⟨id⟩
// --session ⟨id⟩ --decision approve|deny" (no newline). The ids are read
// from the engine's parked value (`action_id` or `action`, `session_id` or
// `session`); where one is missing the note points at the parked object
// instead. Words are quoted for a POSIX shell where they need it, and
// control characters are escaped for the terminal.
std::string parked_note(std::string_view item, const nlohmann::ordered_json& parked);

// `word` as one POSIX shell word: unchanged when it needs no quoting, else
// in single quotes.
std::string shell_word(std::string_view word);

}  // namespace cli
