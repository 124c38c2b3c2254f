#include "cli/args.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

constexpr OptionSpec kKnown[] = {
    {"--model", true}, {"--tools", true}, {"--timeout", true}, {"--json", false}};

ReadArgs read_ok(const Args& args, UnknownOptions unknown = UnknownOptions::Refuse) {
  auto r = read_args(args, kKnown, unknown);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : ReadArgs{};
}

TEST(ReadArgs, ValuesTakeTheNextWordOrTheTextAfterEquals) {
  struct Case {
    Args in;
    std::optional<std::string> model;
    Args positionals;
  };
  const std::vector<Case> cases = {
      // The value is never a positional, wherever the option stands.
      {{"--model", "m", "ref"}, "m", {"ref"}},
      {{"ref", "--model", "m"}, "m", {"ref"}},
      // The next word whatever it looks like, as getopt_long takes it.
      {{"--model", "--json", "x"}, "--json", {"x"}},
      {{"--model=a=b", "x"}, "a=b", {"x"}},
      {{"--model=", "x"}, "", {"x"}},
      // Given twice alike is given once.
      {{"--model", "a", "--model=a"}, "a", {}},
      // "--" ends the options; "-" and words that merely start with a dash
      // are words.
      {{"-", "--", "--model", "-x", "--"}, std::nullopt, {"-", "--model", "-x", "--"}},
      {{"-5", "- list files"}, std::nullopt, {"-5", "- list files"}},
  };
  for (const auto& c : cases) {
    const ReadArgs r = read_ok(c.in);
    EXPECT_EQ(r.value("--model"), c.model) << c.in.front();
    EXPECT_EQ(r.positionals, c.positionals) << c.in.front();
  }
  EXPECT_TRUE(read_ok({"x", "--json"}).has("--json"));
  EXPECT_FALSE(read_ok({"--", "--json"}).has("--json"));
}

TEST(ReadArgs, MistakesAreUsageErrorsNamingTheOption) {
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"x", "--tools"}, "--tools needs a value — it is the last argument"},
      {{"--tools", "ro", "--tools", "bogus"},
       "--tools given twice, as 'ro' and as 'bogus' — give it once"},
      {{"--json=yes"}, "--json takes no value, got '--json=yes'"},
      {{"--timout", "30"}, "unknown option '--timout' — did you mean --timeout?"},
      {{"--jsno"}, "unknown option '--jsno' — did you mean --json?"},
      {{"-json"}, "unknown option '-json' — did you mean --json?"},
      {{"--lane=x"}, "unknown option '--lane'"},
      {{"-q"},
       "unknown option '-q' — a prompt or reference that begins with a dash goes after `--`"},
  };
  for (const auto& [in, message] : cases) {
    const auto r = read_args(in, kKnown, UnknownOptions::Refuse);
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().kind, AgentError::Kind::Usage);
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(ReadArgs, AnIgnoringVerbDropsUnknownOptionsWithTheirForms) {
  const ReadArgs r = read_ok({"--json", "--future=1", "--other", "word"}, UnknownOptions::Ignore);
  EXPECT_TRUE(r.has("--json"));
  EXPECT_EQ(r.positionals, (Args{"word"}));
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
