#include "cli/args.h"

#include <limits>
#include <vector>

#include "cli/suggest.h"
#include "util/text.h"

namespace cli {
namespace {

std::unexpected<AgentError> usage(std::string message) {
  return std::unexpected(AgentError::usage(std::move(message)));
}

// "-x", "-json": one dash and a letter. "-" itself, "-5" and "- list the
// files" stay words, so the standard-input marker and prompts that merely
// start with a dash keep working without "--".
bool is_option_word(std::string_view a) {
  if (a.starts_with("--")) return a.size() > 2;
  return a.size() >= 2 && a[0] == '-' &&
         ((a[1] >= 'a' && a[1] <= 'z') || (a[1] >= 'A' && a[1] <= 'Z'));
}

const OptionSpec* find(std::span<const OptionSpec> known, std::string_view name) {
  for (const auto& o : known) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::string unknown_option(std::string_view name, std::span<const OptionSpec> known) {
  std::vector<std::string_view> names;
  for (const auto& o : known) names.push_back(o.name);
  std::string message = "unknown option '" + std::string(name) + "'";
  // Compared with the dashes on, so that "-json" finds "--json".
  if (auto near = closest(name, names)) return message + " — did you mean " + *near + "?";
  if (!name.starts_with("--")) {
    return message + " — a prompt or reference that begins with a dash goes after `--`";
  }
  return message;
}

}  // namespace

std::optional<std::string> ReadArgs::value(std::string_view option) const {
  const auto it = values.find(option);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::expected<ReadArgs, AgentError> read_args(const Args& args, std::span<const OptionSpec> known,
                                              UnknownOptions unknown) {
  ReadArgs out;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_ended || !is_option_word(a)) {
      if (a == "--" && !options_ended) {
        options_ended = true;
        continue;
      }
      out.positionals.push_back(a);
      continue;
    }
    const std::size_t eq = a.starts_with("--") ? a.find('=') : std::string::npos;
    const std::string name = a.substr(0, eq);
    const OptionSpec* option = find(known, name);
    if (!option) {
      if (unknown == UnknownOptions::Ignore) continue;
      return usage(unknown_option(name, known));
    }
    if (!option->takes_value) {
      if (eq != std::string::npos) return usage(name + " takes no value, got '" + a + "'");
      out.flags.insert(name);
      continue;
    }
    std::string value;
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return usage(name + " needs a value — it is the last argument");
    }
    auto [it, fresh] = out.values.try_emplace(name, value);
    if (!fresh && it->second != value) {
      return usage(name + " given twice, as '" + it->second + "' and as '" + value +
                   "' — give it once");
    }
  }
  return out;
}

bool has_flag(const Args& args, std::string_view flag) {
  for (const auto& a : args) {
    if (a == flag) return true;
  }
  return false;
}

std::optional<unsigned long long> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned long long v = 0;
  constexpr auto kMax = std::numeric_limits<unsigned long long>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace cli
