// Compact JSON objects written straight to a stream, keys in the order they
// are written. Used where a value can be large (captured engine output):
// building a JSON document first would hold the output several times over.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace cli {

// Writes `s` as a JSON string: the usual escapes, other control characters
// as \u00XX, everything else (including non-ASCII UTF-8) as is.
void write_json_string(std::ostream& out, std::string_view s);

class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::ostream& out);
  JsonObjectWriter& string(std::string_view key, std::string_view value);
  JsonObjectWriter& boolean(std::string_view key, bool value);
  JsonObjectWriter& integer(std::string_view key, std::int64_t value);
  JsonObjectWriter& null(std::string_view key);
  // `json` must already be compact JSON text.
  JsonObjectWriter& raw(std::string_view key, std::string_view json);
  // Closes the object and ends the line.
  void finish();

 private:
  void key(std::string_view k);
  std::ostream& out_;
  bool first_ = true;
};

}  // namespace cli
