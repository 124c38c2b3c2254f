#include "cli/parked_note.h"

#include <optional>

#include "util/text.h"

namespace cli {
namespace {

// The first of `keys` that the parked object holds as a non-empty string.
std::optional<std::string> id_in(const nlohmann::ordered_json& parked,
                                 std::initializer_list<const char*> keys) {
  if (!parked.is_object()) return std::nullopt;
  for (const char* key : keys) {
    const auto it = parked.find(key);
    if (it != parked.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

bool plain_shell_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.,:/@%+=").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_word(std::string_view word) {
  bool plain = !word.empty();
  for (char c : word) plain = plain && plain_shell_char(c);
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string parked_note(std::string_view item, const nlohmann::ordered_json& parked) {
  const auto action = id_in(parked, {"action_id", "action"});
  const auto session = id_in(parked, {"session_id", "session"});
  std::string line = "note: resume with: kestrel agent work " + shell_word(item);
  if (!action || !session) {
    return util::controls_escaped(line) +
           " --resume-action <id> --session <id> --decision approve|deny — the ids are in the "
           "parked object on standard output";
  }
  line += " --resume-action " + shell_word(*action) + " --session " + shell_word(*session) +
          " --decision approve|deny";
  return util::controls_escaped(line);
}

}  // namespace cli
