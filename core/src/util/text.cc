/*
 * Checks, decodes and repairs UTF-8, trims Unicode whitespace, lower-cases with the special
 * Unicode cases, counts characters, and escapes control characters for display. valid_seq_len is
 * the single well-formedness check that is_utf8, utf8_lossy, decode_at and both trims build on,
 * and invalid_subpart_len decides how many bad bytes one U+FFFD replaces. Non-ASCII lower-casing
 * uses the UTF-8 locale from utf8_ctype, while ASCII text never asks for it. The counting helpers
 * count non-continuation bytes, so they give character counts only for valid input.
 */
#include "util/text.h"

#include <clocale>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <locale.h>

#include "util/text_locale.h"

namespace util {
namespace {

// Length of a well-formed UTF-8 sequence starting at s[i], or 0.
std::size_t valid_seq_len(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t n = s.size();
  if (c < 0x80) return 1;
  // Lead bytes 0xC0 and 0xC1 fall through to 0, because they could only start overlong two-byte
  // forms.
  if (c >= 0xC2 && c <= 0xDF) {
    return (i + 1 < n && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 1 >= n) return 0;
    const unsigned char c1 = b(i + 1);
    // 0xE0 needs a second byte of at least 0xA0 to exclude overlongs, and 0xED one of at most 0x9F
    // to exclude the surrogates.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi) return 0;
    return (i + 2 < n && (b(i + 2) & 0xC0) == 0x80) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 1 >= n) return 0;
    const unsigned char c1 = b(i + 1);
    // 0xF0 needs at least 0x90 to exclude overlongs, and 0xF4 at most 0x8F so nothing exceeds
    // U+10FFFF; lead bytes from 0xF5 return 0 below.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi) return 0;
    if (i + 2 >= n || (b(i + 2) & 0xC0) != 0x80) return 0;
    return (i + 3 < n && (b(i + 3) & 0xC0) == 0x80) ? 4 : 0;
  }
  return 0;
}

// Length of the maximal ill-formed subpart at s[i] (at least 1), so that
// replacement matches what other lossy decoders produce.
std::size_t invalid_subpart_len(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // Counts the lead byte plus each following byte that could still continue it, stopping at the
  // first misfit or the end. It is only called where valid_seq_len gave 0, so k never reaches need
  // + 1. With "\xe2\x82" at the end, k becomes 2, so one U+FFFD covers both bytes. With
  // "\xed\xa0\x80", 0xA0 is above 0x9F, so each of the three bytes gets its own U+FFFD.
  std::size_t k = 1;
  while (k <= need && i + k < s.size()) {
    const unsigned char x = b(i + k);
    const bool ok = k == 1 ? (x >= lo && x <= hi) : (x & 0xC0) == 0x80;
    if (!ok) break;
    ++k;
  }
  return k;
}

locale_t utf8_locale() { return utf8_ctype(); }

}  // namespace

// Expects i < s.size(). A bad byte yields length 1, not the maximal subpart, so loops built on
// decode_at step over bad input one byte at a time.
Decoded decode_at(std::string_view s, std::size_t i) {
  const std::size_t len = valid_seq_len(s, i);
  if (len == 0) return {U'\uFFFD', 1};
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  switch (len) {
    case 1: return {b(i), 1};
    // Example: "ü" is C3 BC, and (0x03 << 6) | 0x3C gives 0xFC.
    case 2: return {char32_t((b(i) & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2};
    case 3:
      return {char32_t((b(i) & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F)), 3};
    default:
      return {char32_t((b(i) & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 |
                       (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F)),
              4};
  }
}

// Picks the encoded length from the code point's range. Callers pass values from decode_at,
// towlower_l or the fixed sigma constants.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_utf8(std::string_view s) {
  // Captured engine output runs to hundreds of MiB and is nearly all ASCII,
  // so ASCII is skipped eight bytes at a time.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  for (std::size_t i = 0; i < s.size();) {
    // The eight-byte check runs only when eight bytes remain, and memcpy avoids an unaligned load.
    // A word with any high bit set falls through to one sequence check, after which word reads
    // resume at the new offset.
    if (s.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t len = valid_seq_len(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the longest valid run in one go: the common case is all-valid
    // output of many megabytes.
    std::size_t j = i;
    // j stops at the first ill-formed byte or at the end.
    while (j < s.size()) {
      const std::size_t len = valid_seq_len(s, j);
      if (len == 0) break;
      j += len;
    }
    out.append(s.substr(i, j - i));
    // j at the end means the rest of the input was valid, so no replacement follows.
    if (j >= s.size()) break;
    out.append("\xEF\xBF\xBD");
    // Skips the whole maximal ill-formed subpart. "\xc0\xaf" gives two replacements, because 0xC0
    // is no lead byte and 0xAF is then a lone continuation byte.
    i = j + invalid_subpart_len(s, j);
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004:
    case 0x2005: case 0x2006: case 0x2007: case 0x2008: case 0x2009:
    case 0x200A: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode_at(s, i);
    // An ill-formed byte stops the trim, so invalid text is kept as it is.
    if (valid_seq_len(s, i) == 0 || !is_unicode_space(d.cp)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    const std::size_t len = valid_seq_len(s, start);
    // A stray continuation byte or a cut-off sequence does not span exactly start..end, and it
    // stops the trim. With "\xff ", the space goes, then 0xFF gives length 0 ≠ 1, and "\xff"
    // remains.
    if (len != end - start) break;
    if (!is_unicode_space(decode_at(s, start).cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool lower_equals(std::string_view text, std::string_view lowered) {
  // Non-ASCII text may change length when lowered (İ grows from two bytes to three), so it is
  // compared through to_lower. lowered is compared byte for byte and never folded, which is why
  // lower_equals("ab", "AB") is false.
  if (!is_ascii(text)) return to_lower(text) == lowered;
  if (text.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lowered[i]) return false;
  }
  return true;
}

namespace {

// Case_Ignorable: apostrophes, word-internal punctuation, modifier letters,
// combining marks and format controls, which casing looks through.
bool is_case_ignorable(char32_t c) {
  constexpr struct {
    char32_t first, last;
  } kRanges[] = {
      {0x27, 0x27},       {0x2E, 0x2E},       {0x3A, 0x3A},       {0x5E, 0x5E},
      {0x60, 0x60},       {0xA8, 0xA8},       {0xAD, 0xAD},       {0xAF, 0xAF},
      {0xB4, 0xB4},       {0xB7, 0xB8},       {0x2B0, 0x36F},     {0x374, 0x375},
      {0x37A, 0x37A},     {0x384, 0x385},     {0x387, 0x387},     {0x483, 0x489},
      {0x591, 0x5BD},     {0x5BF, 0x5C7},     {0x610, 0x61A},     {0x64B, 0x65F},
      {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x200B, 0x200F},   {0x2018, 0x2019},
      {0x2024, 0x2024},   {0x2027, 0x2027},   {0x202A, 0x202E},   {0x2060, 0x2064},
      {0x20D0, 0x20F0},   {0xFE00, 0xFE0F},   {0xFE13, 0xFE13},   {0xFE20, 0xFE2F},
      {0xFEFF, 0xFEFF},   {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
  };
  // The ranges are sorted ascending, so a code point below the current range's start matches no
  // later range either.
  for (const auto& r : kRanges) {
    if (c < r.first) return false;
    if (c <= r.last) return true;
  }
  return false;
}

// Cased: a letter that has an upper or lower case form or is one itself.
bool is_cased(char32_t c, locale_t loc) {
  // Without the locale, no non-ASCII character counts as cased, so only ASCII letters can then
  // make a following Σ final.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (loc == nullptr) return false;
  const auto w = static_cast<wint_t>(c);
  return iswupper_l(w, loc) || iswlower_l(w, loc) || towlower_l(w, loc) != w ||
         towupper_l(w, loc) != w;
}

// Capital sigma ends a word when a cased letter comes before it and none
// follows, case-ignorable characters looked through on both sides.
bool ends_a_word(std::string_view s, std::size_t after, locale_t loc) {
  // The first character after the sigma that is not case-ignorable decides. A cased one means the
  // word goes on, and running out of text ends the word. In "ΑΣ'Α" the apostrophe is skipped and Α
  // is cased, so Σ stays σ.
  for (std::size_t i = after; i < s.size();) {
    const Decoded d = decode_at(s, i);
    if (!is_case_ignorable(d.cp)) return !is_cased(d.cp, loc);
    i += d.len;
  }
  return true;
}

}  // namespace

std::string to_lower(std::string_view s) {
  // ASCII text needs no case tables; loading them costs a locale lookup on
  // every start of the program.
  if (is_ascii(s)) return ascii_lower(s);
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  // After Ι, for example, this is true, and it stays true across a following combining mark.
  bool after_cased = false;  // the last character not case-ignorable was cased
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    if (d.cp < 0x80) {
      char c = static_cast<char>(d.cp);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    } else if (d.cp == 0x130) {
      // Capital I with dot lowers to "i" plus a combining dot above.
      out.append("i\xCC\x87");
    } else if (d.cp == 0x3A3) {
      // Final sigma: "ΟΔΟΣ" lowers to "οδος", not "οδοσ".
      append_utf8(out, after_cased && ends_a_word(s, i + d.len, loc) ? U'\u03C2' : U'\u03C3');
    } else if (loc != nullptr) {
      // towlower_l maps one code point to one, so mappings that change length exist only as the
      // special cases above.
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(d.cp), loc)));
    } else {
      append_utf8(out, d.cp);
    }
    if (!is_case_ignorable(d.cp)) after_cased = is_cased(d.cp, loc);
    i += d.len;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Counts every byte that is not of the form 10xxxxxx; a stray lead byte in invalid input
    // counts as a character too.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::size_t char_offset(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Returns s.size() when n equals the character count or exceeds it.
      if (seen == n) return i;
      ++seen;
    }
  }
  return s.size();
}

std::string_view last_chars(std::string_view s, std::size_t n) {
  const std::size_t total = char_count(s);
  // Asking for at least as many characters as there are returns s unchanged.
  if (total <= n) return s;
  return s.substr(char_offset(s, total - n));
}

std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  // Width is measured in scalar values, so "ünï" padded to 5 gains two spaces, and a longer text
  // is returned uncut.
  for (std::size_t n = char_count(s); n < width; ++n) out.push_back(' ');
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr clamps to s's length, so an s shorter than prefix compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

namespace {

// Control characters (C0, DEL, C1) as \u{..} escapes; with `quoted`, also a
// backslash before '"' and '\\'.
std::string escaped(std::string_view text, bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    unsigned code = c;
    std::size_t width = 1;
    // The pair C2 80..9F encodes U+0080..U+009F, and both bytes are consumed as one escape.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      code = static_cast<unsigned char>(text[i + 1]);  // C1 controls U+0080..U+009F
      width = 2;
    }
    // Escaped output contains no control bytes, so escaping the result again leaves it unchanged,
    // as the test checks.
    if (code < 0x20 || code == 0x7F || (width == 2 && code >= 0x80)) {
      out += "\\u{";
      if (code >= 0x10) out += kHex[code >> 4];
      out += kHex[code & 0xF];
      out += '}';
      i += width - 1;
    } else if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string shown(std::string_view text) { return escaped(text, true); }
std::string controls_escaped(std::string_view text) { return escaped(text, false); }

}  // namespace util
