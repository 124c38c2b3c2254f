#include "cli/json_writer.h"

#include <cstdio>

namespace cli {

void write_json_string(std::ostream& out, std::string_view s) {
  out.put('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.write(s.data() + run_start, static_cast<std::streamsize>(i - run_start));
    run_start = i + 1;
    switch (c) {
      case '"': out << "\\\""; break;
      case '\\': out << "\\\\"; break;
      case '\b': out << "\\b"; break;
      case '\f': out << "\\f"; break;
      case '\n': out << "\\n"; break;
      case '\r': out << "\\r"; break;
      case '\t': out << "\\t"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out << buf;
      }
    }
  }
  out.write(s.data() + run_start, static_cast<std::streamsize>(s.size() - run_start));
  out.put('"');
}

JsonObjectWriter::JsonObjectWriter(std::ostream& out) : out_(out) { out_.put('{'); }

void JsonObjectWriter::key(std::string_view k) {
  if (!first_) out_.put(',');
  first_ = false;
  write_json_string(out_, k);
  out_.put(':');
}

JsonObjectWriter& JsonObjectWriter::string(std::string_view k, std::string_view value) {
  key(k);
  write_json_string(out_, value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_ << (value ? "true" : "false");
  return *this;
}

JsonObjectWriter& JsonObjectWriter::integer(std::string_view k, std::int64_t value) {
  key(k);
  out_ << value;
  return *this;
}

JsonObjectWriter& JsonObjectWriter::null(std::string_view k) {
  key(k);
  out_ << "null";
  return *this;
}

JsonObjectWriter& JsonObjectWriter::raw(std::string_view k, std::string_view json) {
  key(k);
  out_ << json;
  return *this;
}

void JsonObjectWriter::finish() { out_ << "}\n"; }

}  // namespace cli
