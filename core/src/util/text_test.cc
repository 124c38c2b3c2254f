#include "util/text.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(Text, TrimRemovesUnicodeWhitespaceOnly) {
  EXPECT_EQ(trim(" \t\n\u00a0x y\u2003\r\n"), "x y");
  EXPECT_EQ(trim_end("  hello\n\n"), "  hello");
  EXPECT_EQ(trim_start("\u3000x "), "x ");
  EXPECT_EQ(trim("\u200bx"), "\u200bx");  // zero-width space is not White_Space
  EXPECT_TRUE(is_blank(" \n\t"));
  EXPECT_EQ(trim("\xff "), "\xff");  // an invalid byte is not space
}

TEST(Text, LossyDecodingReplacesEachMaximalBadSubpart) {
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\uFFFDz");
  EXPECT_EQ(utf8_lossy("\xe2\x82"), "\uFFFD");        // truncated sequence: one
  EXPECT_EQ(utf8_lossy("\xc0\xaf"), "\uFFFD\uFFFD");  // overlong: two
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_FALSE(is_utf8("\xf4\x90\x80\x80"));
  EXPECT_TRUE(is_utf8("ü€😀"));
}

TEST(Text, CapitalSigmaLowersToFinalSigmaAtAWordsEnd) {
  const std::pair<const char*, const char*> cases[] = {
      {"ΟΔΟΣ", "οδος"},
      {"ΟΔΟΣ ΣΑ", "οδος σα"},          // a word's start keeps σ
      {"Σ", "σ"},                      // no cased letter before it
      {"ΑΣ'Α", "ασ'α"},                // an apostrophe is looked through
      {"ΟΔΟΣ.", "οδος."},              // and so is a full stop at the end
      {"AΣ", "aς"},                    // any cased letter counts, ASCII too
      {"Α\u0301Σ", "α\u0301ς"},         // a combining mark is looked through
      {"ΣΟΦΟΣ-ΛΟΓΟΣ", "σοφος-λογος"},  // a hyphen ends the word
  };
  for (const auto& [text, lowered] : cases) {
    EXPECT_EQ(to_lower(text), lowered) << text;
    EXPECT_TRUE(lower_equals(text, lowered)) << text;
  }
}

TEST(Text, CaseFoldingAndCounting) {
  EXPECT_EQ(to_lower("GLM Ünï ΣΑ"), "glm ünï σα");
  EXPECT_EQ(ascii_lower("ÜX"), "Üx");
  EXPECT_TRUE(lower_equals("Z.AI", "z.ai"));
  EXPECT_TRUE(lower_equals("ÜNÏ", "ünï"));
  EXPECT_FALSE(lower_equals("z.ai ", "z.ai"));
  EXPECT_FALSE(lower_equals("ab", "AB"));
  EXPECT_TRUE(ascii_iequals("Modelstudio-X", "MODELSTUDIO-x"));
  EXPECT_FALSE(ascii_iequals("ü", "Ü"));
  EXPECT_EQ(char_count("ünï😀"), 4u);
  EXPECT_EQ(last_chars("abcdé", 2), "dé");
  EXPECT_EQ(pad_right("ünï", 5), "ünï  ");
  EXPECT_EQ(pad_right("toolong", 3), "toolong");
}

// The terminal's escapes: the same text escaped at two layers (a ledger
// error inside a message) must read as escaped once.
TEST(Text, ControlEscapesAreWhollyEscapedAndStableWhenRepeated) {
  const std::string hostile = "t\x1b]0;T\x07 \xc2\x9b" "2J\n\x7f\\u{1b} \"q\" ünï";
  const std::string once = controls_escaped(hostile);
  EXPECT_EQ(once, "t\\u{1b}]0;T\\u{7} \\u{9b}2J\\u{a}\\u{7f}\\u{1b} \"q\" ünï");
  EXPECT_EQ(controls_escaped(once), once);
  // Quoted text also escapes the quote and the backslash, so it is not
  // for text that was escaped before.
  EXPECT_EQ(shown("a\"b\\c\x1b"), "a\\\"b\\\\c\\u{1b}");
}

}  // namespace
}  // namespace util
