// Ledger times: the lenient reading of stored time columns and the two
// forms (epoch real, UTC stamp) in which this program writes one instant.
#include <chrono>
#include <climits>
#include <cstdio>

#include "ledger/work.h"
#include "util/text.h"

namespace ledger {

using namespace std::chrono;

namespace {

// Cursor over the text being parsed; every reader fails rather than guess.
struct Scanner {
  std::string_view s;
  std::size_t pos = 0;

  bool done() const { return pos == s.size(); }
  bool digit_at(std::size_t i) const { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

  // Exactly `width` decimal digits.
  std::optional<int> fixed(int width) {
    int value = 0;
    for (int i = 0; i < width; ++i) {
      if (!digit_at(pos)) return std::nullopt;
      value = value * 10 + (s[pos++] - '0');
    }
    return value;
  }
  bool literal(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool one_of(std::string_view chars) {
    if (pos < s.size() && chars.find(s[pos]) != std::string_view::npos) {
      ++pos;
      return true;
    }
    return false;
  }
};

// Nanoseconds since the epoch held wide enough for every four-digit year.
using WideNanos = __int128;

}  // namespace

std::optional<double> parse_rfc3339(std::string_view text) {
  Scanner in{text};
  auto year = in.fixed(4);
  if (!year || !in.literal('-')) return std::nullopt;
  auto month = in.fixed(2);
  if (!month || !in.literal('-')) return std::nullopt;
  auto day = in.fixed(2);
  // RFC 3339 allows "t" and, for readability, a space in place of "T".
  if (!day || !in.one_of("Tt ")) return std::nullopt;
  auto hour = in.fixed(2);
  if (!hour || !in.literal(':')) return std::nullopt;
  auto minute = in.fixed(2);
  if (!minute || !in.literal(':')) return std::nullopt;
  auto second = in.fixed(2);
  if (!second) return std::nullopt;

  std::int64_t nanos = 0;
  if (in.literal('.')) {
    if (!in.digit_at(in.pos)) return std::nullopt;
    int kept = 0;
    while (in.digit_at(in.pos)) {
      // Digits beyond nanoseconds carry no representable information.
      if (kept < 9) {
        nanos = nanos * 10 + (in.s[in.pos] - '0');
        ++kept;
      }
      ++in.pos;
    }
    for (; kept < 9; ++kept) nanos *= 10;
  }

  int offset_minutes = 0;
  if (!in.one_of("Zz")) {
    int sign = in.literal('+') ? 1 : in.literal('-') ? -1 : 0;
    if (sign == 0) return std::nullopt;
    auto off_hour = in.fixed(2);
    if (!off_hour || !in.literal(':')) return std::nullopt;
    auto off_minute = in.fixed(2);
    if (!off_minute || *off_hour > 23 || *off_minute > 59) return std::nullopt;
    offset_minutes = sign * (*off_hour * 60 + *off_minute);
  }
  if (!in.done()) return std::nullopt;

  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  // Second 60 is a leap second; it counts as the first second of the next
  // minute, which is what the POSIX time scale makes of it.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::int64_t seconds = sys_days(date).time_since_epoch().count() * 86400LL + *hour * 3600LL +
                         *minute * 60LL + *second - offset_minutes * 60LL;
  WideNanos total = static_cast<WideNanos>(seconds) * 1'000'000'000 + nanos;
  return static_cast<double>(total) / 1e9;
}

double read_epoch(const Statement& row, int column) {
  switch (row.column_type(column)) {
    case ColumnType::Integer:
      return static_cast<double>(row.column_int(column));
    case ColumnType::Real:
      return row.column_real(column);
    case ColumnType::Text:
      return parse_rfc3339(util::utf8_lossy(row.column_text(column))).value_or(0.0);
    case ColumnType::Blob:
    case ColumnType::Null:
      return 0.0;
  }
  return 0.0;
}

WorkResult<Instant> instant_at(std::int64_t seconds, std::uint32_t nanos) {
  // Days and time of day by floor division, so instants before 1970 land on
  // the right calendar day.
  std::int64_t day_number = seconds / 86400;
  std::int64_t second_of_day = seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --day_number;
  }
  if (day_number < INT32_MIN || day_number > INT32_MAX) {
    return std::unexpected(WorkError{WorkError::ClockFormat{"clock value out of range"}});
  }
  year_month_day date{sys_days{days{day_number}}};
  int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) {
    return std::unexpected(WorkError{WorkError::ClockFormat{
        "year " + std::to_string(year) + " does not fit a four-digit stamp"}});
  }

  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02d.%03uZ", year,
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                static_cast<int>(second_of_day % 60), nanos / 1'000'000);
  WideNanos total = static_cast<WideNanos>(seconds) * 1'000'000'000 + nanos;
  return Instant{static_cast<double>(total) / 1e9, stamp};
}

WorkResult<Instant> now_pair() {
  // One clock reading feeds both forms, so the stamp and the epoch of one
  // operation describe the same instant.
  auto now = time_point_cast<nanoseconds>(system_clock::now());
  auto whole = floor<seconds>(now);
  return instant_at(whole.time_since_epoch().count(),
                    static_cast<std::uint32_t>((now - whole).count()));
}

}  // namespace ledger
