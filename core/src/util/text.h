// Text helpers shared by every module: UTF-8 checks, Unicode-aware trimming,
// lower-casing and character counting. All texts in this program are UTF-8;
// "characters" always means Unicode scalar values, never bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_utf8(std::string_view s);

// Decodes `s`, replacing every ill-formed sequence with U+FFFD the way
// lossy decoders do (maximal subpart rule).
std::string utf8_lossy(std::string_view s);

// True for the Unicode White_Space code points.
bool is_unicode_space(char32_t c);

// Trimming of Unicode whitespace. The input must be valid UTF-8; invalid
// bytes are treated as non-space.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);

// Unicode lower-casing (full mapping for the cases libc knows, plus the
// special cases that change length); ASCII-only folding where SQLite-style
// comparisons are wanted.
std::string to_lower(std::string_view s);
std::string ascii_lower(std::string_view s);
// Whether to_lower(text) == lowered, without allocating for ASCII text.
bool lower_equals(std::string_view text, std::string_view lowered);
bool ascii_iequals(std::string_view a, std::string_view b);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view s);
// Byte offset of the `n`-th character (or s.size() when there are fewer).
std::size_t char_offset(std::string_view s, std::size_t n);
// The last `n` characters of `s`.
std::string_view last_chars(std::string_view s, std::size_t n);

// Left-aligns `s` in a field of `width` characters (never cuts).
std::string pad_right(std::string_view s, std::size_t width);

// `s` as it may be shown on a terminal inside double quotes: C0 and C1
// control characters and DEL become escapes such as \u{1b}, and '"' and
// the backslash get a backslash, so text from a file, a ledger or another program
// can neither drive the terminal nor fake an end of the quoted text.
std::string shown(std::string_view s);
// The same escapes of control characters for text shown without quotes
// (an id, a node name, a status inside a message); nothing else changes.
std::string controls_escaped(std::string_view s);

std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool starts_with(std::string_view s, std::string_view prefix);

// Decoded code point and its byte length at `i`; {U+FFFD, 1} on bad input.
struct Decoded {
  char32_t cp;
  std::size_t len;
};
Decoded decode_at(std::string_view s, std::size_t i);
void append_utf8(std::string& out, char32_t cp);

}  // namespace util
