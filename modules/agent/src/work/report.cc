#include "work/report.h"

#include "util/text.h"

namespace work {
namespace {

using Json = nlohmann::ordered_json;

// Calls `visit` with each line of `output` that could hold exactly one JSON
// object, last line first, trimmed, until `visit` returns a value. Engines
// may print hundreds of MiB of short lines, so the lines are found by
// walking back from the end without keeping any of them, and only a line
// that begins with "{" and ends with "}" is handed on. A NUL byte is never
// part of JSON text (a string must escape it), and the reader would stop
// at one and miss what follows, so such a line is never a candidate; the
// same holds for a byte-order mark, which is not part of a value.
template <class Visit>
auto find_object_line(std::string_view output, Visit visit) -> decltype(visit(output)) {
  // A final "\n" ends the last line rather than starting an empty one.
  if (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  std::size_t end = output.size();
  for (;;) {
    const std::size_t nl = end == 0 ? std::string_view::npos : output.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view line = util::trim(output.substr(start, end - start));
    if (line.size() >= 2 && line.front() == '{' && line.back() == '}' &&
        line.find('\0') == std::string_view::npos) {
      if (auto found = visit(line)) return found;
    }
    if (nl == std::string_view::npos) return {};
    end = nl;
  }
}

// Deeper nesting than any report needs. The reader copes with any depth,
// but writing such a value back out (render_scalar, the parked value in
// the work verb's output) recurses once per level and would overflow the
// stack, so such a line is treated like any other line that does not parse.
constexpr std::size_t kMaxNesting = 128;

bool nests_too_deep(std::string_view line) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Exactly one JSON value, trailing characters rejected; discarded on any
// error instead of throwing.
Json parse_line(std::string_view line) {
  if (nests_too_deep(line)) return Json(Json::value_t::discarded);
  return Json::parse(line, nullptr, false);
}

std::string string_member(const Json& obj, const char* key, std::string fallback = {}) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

Action read_action(const Json& element) {
  Action a;
  if (!element.is_object()) return a;
  a.tool = string_member(element, "tool", "?");
  a.description = string_member(element, "description");
  a.decision = string_member(element, "decision");
  if (const auto it = element.find("reason"); it != element.end()) a.reason = render_scalar(*it);
  return a;
}

Report read_report(const Json& obj) {
  Report r;
  r.text = string_member(obj, "text");
  r.model = string_member(obj, "model");
  r.session_id = string_member(obj, "session_id");
  if (const auto it = obj.find("actions"); it != obj.end() && it->is_array()) {
    for (const Json& element : *it) r.actions.push_back(read_action(element));
  }
  if (const auto it = obj.find("errors"); it != obj.end() && it->is_array()) {
    for (const Json& element : *it) r.errors.push_back(render_scalar(element));
  }
  r.refusal = string_member(obj, "refusal");
  r.error = string_member(obj, "error");
  if (const auto it = obj.find("verification"); it != obj.end() && it->is_object()) {
    r.verification_summary = string_member(*it, "summary");
  }
  const auto ok = obj.find("ok");
  r.ok = ok != obj.end() && ok->is_boolean() && ok->get<bool>();
  return r;
}

// The trimmed text cut to `max_chars`, or nothing when it is blank.
std::optional<std::string> trimmed_cut(std::string_view s, std::size_t max_chars) {
  const std::string_view t = util::trim(s);
  if (t.empty()) return std::nullopt;
  return truncate(t, max_chars);
}

constexpr std::size_t kBodyChars = 4000;
constexpr std::size_t kSummaryChars = 300;
constexpr std::size_t kDescriptionChars = 160;
constexpr std::size_t kReasonChars = 120;
constexpr std::size_t kListedActions = 12;
constexpr std::size_t kTailChars = 400;

std::string header(const Report& r) {
  const std::size_t n = r.actions.size();
  std::string h = "kiln-agent · " + std::to_string(n) + " action";
  if (n != 1) h += 's';
  std::size_t rejected = 0;
  for (const Action& a : r.actions) rejected += a.decision == "rejected" ? 1 : 0;
  if (rejected > 0) h += ", " + std::to_string(rejected) + " rejected";
  if (!r.model.empty()) h += " · " + r.model;
  if (!r.session_id.empty()) h += " · session " + r.session_id;
  return h;
}

std::string action_bullet(const Action& a) {
  std::string line = "\n• " + a.tool;
  if (auto d = trimmed_cut(a.description, kDescriptionChars)) line += ": " + *d;
  line += " — " + a.decision;
  if (auto reason = trimmed_cut(a.reason, kReasonChars)) line += " (" + *reason + ")";
  return line;
}

}  // namespace

bool Report::clean() const { return ok && errors.empty() && error.empty(); }

std::string Report::failure() const {
  if (!error.empty()) return error;
  if (!errors.empty()) return util::join(errors, "; ");
  if (!refusal.empty()) return "refused: " + refusal;
  return "the engine reported failure without saying why";
}

std::expected<Report, std::string> parse_report(std::string_view output) {
  auto report = find_object_line(output, [](std::string_view line) -> std::optional<Report> {
    const Json value = parse_line(line);
    if (!value.is_object()) return std::nullopt;
    return read_report(value);
  });
  if (report) return std::move(*report);
  return std::unexpected("the engine printed no JSON result (ran with --json). Last output: " +
                         std::string(util::trim(util::last_chars(output, kTailChars))));
}

std::optional<Json> find_parked(std::string_view output) {
  return find_object_line(output, [](std::string_view line) -> std::optional<Json> {
    const Json value = parse_line(line);
    if (!value.is_object()) return std::nullopt;
    if (const auto it = value.find("parked"); it != value.end()) return *it;
    return std::nullopt;
  });
}

std::string render_scalar(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  // Parsed values are valid UTF-8; replacing keeps dump() from throwing on
  // a value built elsewhere.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string truncate(std::string_view s, std::size_t max_chars) {
  if (util::char_count(s) <= max_chars) return std::string(s);
  return std::string(s.substr(0, util::char_offset(s, max_chars))) + "… [truncated]";
}

std::string evidence(const Report& report) {
  std::string out = trimmed_cut(report.text, kBodyChars)
                        .value_or("(the engine closed the turn without a final message)");
  out += "\n\n— " + header(report) + " —";
  if (!report.verification_summary.empty()) {
    out += "\n• " + truncate(report.verification_summary, kSummaryChars);
  }
  const std::size_t listed = std::min(report.actions.size(), kListedActions);
  for (std::size_t i = 0; i < listed; ++i) out += action_bullet(report.actions[i]);
  if (report.actions.size() > kListedActions) {
    out += "\n• … " + std::to_string(report.actions.size() - kListedActions) + " more";
  }
  return out;
}

}  // namespace work
