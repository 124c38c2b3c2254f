// Reading the in-house engine's JSON-mode output: its final report, a
// parked approval, a one-line failure reason, and the evidence text stored
// with a closed item. Pure functions of their input; nothing here throws.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace work {

// One tool action the engine reports.
struct Action {
  std::string tool = "?";  // the engine always names its tools; "?" marks one that did not
  std::string description;
  std::string decision;  // "rejected" is the only value given a meaning here
  std::string reason;
};

// The engine's final report. Members missing or of another type read as
// their defaults, so a sloppy report never fails the parse.
struct Report {
  std::string text;
  std::string model;
  std::string session_id;
  std::vector<Action> actions;
  std::vector<std::string> errors;
  std::string refusal;
  std::string error;
  std::string verification_summary;
  bool ok = false;

  // ok, and no errors of any kind. A refusal does not make a report unclean.
  bool clean() const;
  // Why the run is not a success, in one line.
  std::string failure() const;
};

// The last line of `output` that holds exactly one JSON object. The error is
// the no-JSON message with the output's tail, for use as a failure reason.
std::expected<Report, std::string> parse_report(std::string_view output);

// The value of the `parked` member of the last object line that has one.
std::optional<nlohmann::ordered_json> find_parked(std::string_view output);

// Strings raw, null empty, anything else as compact JSON.
std::string render_scalar(const nlohmann::ordered_json& value);

// The first `max_chars` characters plus "… [truncated]" when longer.
std::string truncate(std::string_view s, std::size_t max_chars);

// The note written with a closed item: the answer, then a header line and
// one bullet per verification summary and listed action.
std::string evidence(const Report& report);

}  // namespace work
