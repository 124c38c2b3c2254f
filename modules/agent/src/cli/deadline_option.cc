#include "cli/deadline_option.h"

#include "cli/args.h"

namespace cli {
namespace {

// Seconds per unit letter, 0 for a letter that is no unit.
unsigned long long unit_seconds(char unit) {
  switch (unit) {
    case 's': return 1;
    case 'm': return 60;
    case 'h': return 3600;
    default: return 0;
  }
}

}  // namespace

std::expected<Deadline, AgentError> read_deadline(const std::optional<std::string>& text,
                                                  const DeadlineLimits& limits) {
  if (!text) return Deadline{limits.fallback, {}};
  auto refuse = [&] {
    return std::unexpected(AgentError::usage(
        "--timeout needs a positive whole number of seconds, optionally with a unit s, m or h "
        "(90, 5m, 1h), got '" +
        *text + "'"));
  };
  std::string_view digits = *text;
  unsigned long long per_unit = 1;
  if (!digits.empty() && (digits.back() < '0' || digits.back() > '9')) {
    per_unit = unit_seconds(digits.back());
    if (per_unit == 0) return refuse();
    digits.remove_suffix(1);
  }
  const auto count = parse_unsigned(digits);
  // Digits too many for any integer are a number all the same, and above
  // every cap.
  const bool overflow = !count && !digits.empty() &&
                        digits.find_first_not_of("0123456789", digits[0] == '+' ? 1 : 0) ==
                            std::string_view::npos &&
                        digits != "+";
  if ((!count || *count == 0) && !overflow) return refuse();
  const auto cap = static_cast<unsigned long long>(limits.cap.count());
  // Compared before multiplying, so that no count can overflow.
  if (overflow || *count > cap / per_unit) {
    return Deadline{limits.cap, "warning: --timeout " + *text + " is above the " +
                                    std::to_string(cap) + "s limit of `" +
                                    std::string(limits.verb) + "` — the run gets " +
                                    std::to_string(cap) + "s"};
  }
  return Deadline{std::chrono::seconds(*count * per_unit), {}};
}

}  // namespace cli
