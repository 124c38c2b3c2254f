#include "cli/args.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

TEST(Positionals, ValueFlagsSwallowTheNextArgumentAndOtherFlagsDrop) {
  const std::vector<std::pair<Args, Args>> cases = {
      {{"glm", "--tools", "ro", "--json", "hi"}, {"glm", "hi"}},
      {{"--model", "--json", "x"}, {"x"}},
      {{"--lane", "qwen-max", "hi"}, {"qwen-max", "hi"}},
      {{"-", "--", "-x"}, {"-", "-x"}},
      {{"a", "--timeout"}, {"a"}},
      {{"--db", "d", "--cwd", "c", "--role", "r", "--engine", "e", "p"}, {"p"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(positionals(in), want);
}

TEST(FlagValue, FirstOccurrenceOnlyAndAbsentInLastPosition) {
  EXPECT_EQ(flag_value({"--model", "a", "--model", "b"}, "--model"), "a");
  EXPECT_EQ(flag_value({"x", "--model", "--json"}, "--model"), "--json");
  EXPECT_EQ(flag_value({"x", "--model"}, "--model"), std::nullopt);
  EXPECT_EQ(flag_value({"--model=x"}, "--model"), std::nullopt);
  EXPECT_EQ(flag_value({"--model", "a", "--model"}, "--model"), "a");
}

TEST(ParseUnsigned, PlusSignOnlyAndNoOverflow) {
  EXPECT_EQ(parse_unsigned("30"), 30u);
  EXPECT_EQ(parse_unsigned("+30"), 30u);
  EXPECT_EQ(parse_unsigned("0"), 0u);
  EXPECT_EQ(parse_unsigned("18446744073709551615"), 18446744073709551615ull);
  for (const char* bad : {"", "+", "-5", "abc", "1e3", " 5", "++5", "18446744073709551616"}) {
    EXPECT_EQ(parse_unsigned(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace cli
