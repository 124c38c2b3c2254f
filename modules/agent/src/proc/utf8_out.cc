#include "proc/utf8_out.h"

#include <cstdint>
#include <cstring>

#include "util/text.h"

namespace proc {

namespace {

// Validation that strides over ASCII eight bytes at a time and leaves the
// rest to the shared decoder.
bool valid_utf8(std::string_view s) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const util::Decoded d = util::decode_at(s, i);
    // A decoded U+FFFD of length 1 marks an ill-formed byte; the real
    // character takes three.
    if (d.cp == U'\uFFFD' && d.len == 1) return false;
    i += d.len;
  }
  return true;
}

}  // namespace

std::string decode_output(std::string raw) {
  if (!valid_utf8(raw)) {
    std::string decoded = util::utf8_lossy(raw);
    raw = std::string();
    raw = std::move(decoded);
  }
  raw.resize(util::trim_end(raw).size());
  return raw;
}

}  // namespace proc
