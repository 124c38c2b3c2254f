#include "cli/json_writer.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

namespace cli {
namespace {

std::string written(std::string_view s) {
  std::ostringstream out;
  write_json_string(out, s);
  return out.str();
}

// Every ASCII byte at every offset around a word boundary, against the
// JSON library's own escaping: the writer skips plain text a word at a
// time, so a byte to escape must be caught wherever it sits in the word.
TEST(JsonWriter, EscapesEveryAsciiByteWhereverItSits) {
  for (int byte = 0; byte < 0x80; ++byte) {
    for (std::size_t at = 0; at < 17; ++at) {
      std::string text(19, 'a');
      text[at] = static_cast<char>(byte);
      ASSERT_EQ(written(text), nlohmann::json(text).dump()) << "byte " << byte << " at " << at;
    }
  }
}

TEST(JsonWriter, PassesNonAsciiBytesAndEmptyText) {
  EXPECT_EQ(written(""), "\"\"");
  EXPECT_EQ(written("héllo wörld ✓ \xF0\x9F\x98\x80\n"), "\"héllo wörld ✓ \xF0\x9F\x98\x80\\n\"");
  EXPECT_EQ(written("\x7F\xFF\x80"), "\"\x7F\xFF\x80\"");
}

}  // namespace
}  // namespace cli
