#include "cli/args.h"

#include <algorithm>
#include <array>
#include <limits>

namespace cli {
namespace {

constexpr std::array<std::string_view, 7> kValueFlags = {
    "--db", "--cwd", "--role", "--model", "--tools", "--engine", "--timeout"};

bool is_value_flag(std::string_view a) {
  for (auto f : kValueFlags) {
    if (a == f) return true;
  }
  return false;
}

}  // namespace

Args positionals(const Args& args) {
  Args out;
  bool skip_next = false;
  for (const auto& a : args) {
    if (skip_next) {
      skip_next = false;
    } else if (is_value_flag(a)) {
      skip_next = true;
    } else if (a.size() >= 2 && a.starts_with("--")) {
      // A flag without a value, known or not; "--" does not end options.
    } else {
      out.push_back(a);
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

std::optional<std::string> flag_value(const Args& args, std::string_view flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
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

std::chrono::seconds seconds_option(const Args& args, std::string_view flag,
                                    unsigned long long fallback, unsigned long long cap) {
  unsigned long long value = fallback;
  if (auto text = flag_value(args, flag)) value = parse_unsigned(*text).value_or(fallback);
  return std::chrono::seconds(std::min(value, cap));
}

}  // namespace cli
