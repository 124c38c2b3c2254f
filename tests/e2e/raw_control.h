// What may not reach a terminal from text the program did not write itself.
#pragma once

#include <string>

namespace e2e {

// Bytes that must never reach the terminal from outside text: C0 controls
// other than the line ends this program writes itself, DEL, and the C1
// controls (UTF-8 C2 80..C2 9F).
inline bool has_raw_control(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      return true;
    }
  }
  return false;
}

}  // namespace e2e
