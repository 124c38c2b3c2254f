#include "cli/json_writer.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace cli {

namespace {

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Whether any of the eight bytes in `w` needs escaping. Each test is the
// usual "some byte is zero / below n" bit trick, exact about whether such a
// byte exists, so whole words of plain text are passed over at once.
bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  const bool below_space = ((w - kOnes * 0x20) & ~w & kHigh) != 0;
  return below_space || has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\\'));
}

// The index of the first byte at or after `i` that needs escaping, or the
// size of `s` when there is none. Engine answers run to hundreds of MiB
// that need no escaping at all, so this is the writer's hot loop.
std::size_t next_escape(std::string_view s, std::size_t i) {
  while (s.size() - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (word_needs_escape(w)) break;
    i += 8;
  }
  while (i < s.size() && !needs_escape(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

}  // namespace

void write_json_string(std::ostream& out, std::string_view s) {
  out.put('"');
  std::size_t i = 0;
  for (;;) {
    // Every run of bytes that needs no escaping goes out in one piece.
    const std::size_t stop = next_escape(s, i);
    out.write(s.data() + i, static_cast<std::streamsize>(stop - i));
    if (stop == s.size()) break;
    const auto c = static_cast<unsigned char>(s[stop]);
    i = stop + 1;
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
