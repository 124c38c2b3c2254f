// The front door: help, description, unknown verbs and the exit statuses.
#include <gtest/gtest.h>

#include "sandbox.h"
#include "version.h"

namespace e2e {
namespace {

TEST(Dispatch, DescribeWinsOverHelpAnywhere) {
  Sandbox sb;
  // --describe is honoured wherever it stands, even after --help or where --model expects its
  // value, and each time it prints the same single line with status 0.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--describe"}, {"list", "--describe", "--help"}, {"run", "--model", "--describe"}}) {
    auto r = sb.run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "agent — delegate to a fleet engine (glm | gemini | claude | zai | local | "
              "kiln-agent): a prompt in, or a filed work item worked end to end\n");
  }
}

TEST(Dispatch, HelpPrintsUsageAndRunsNothing) {
  Sandbox sb;
  // The ollama stub exists only so the end of the test can show that printing help started no
  // engine.
  sb.stub("ollama");
  // A verb's own page is checked with the command line's other rules.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"run", "--help"}, {"work", "1234", "-h"}, {"-h"}, {"--help", "run"}}) {
    auto r = sb.run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.starts_with("kestrel-agent — delegation to a fleet engine\n\nusage:\n"));
    // The page ends with the lane-marking line only when help is asked for before any verb; a
    // verb's own page, as for "run --help", ends differently.
    EXPECT_EQ(r.out.ends_with("# mark one for this lane\n"), args[0].starts_with("-"));
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(sb.ran("ollama"));
}

TEST(Dispatch, NoArgumentsIsUsageOnStdoutWithStatus2) {
  Sandbox sb;
  auto r = sb.run({});
  EXPECT_EQ(r.code, 2);
  // With no arguments the same usage text as --help goes to standard output, but the status is 2
  // instead of 0.
  EXPECT_EQ(r.out, sb.run({"--help"}).out);
  EXPECT_EQ(r.err, "");
}

TEST(Dispatch, VersionOnlyAsTheSoleArgument) {
  Sandbox sb;
  auto r = sb.run({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, std::string("kestrel-agent ") + kKestrelAgentVersion + "\n");
  EXPECT_EQ(r.err, "");

  // Beside anything else it keeps its old meaning: an unknown verb in
  // front, an ignored flag after one.
  r = sb.run({"--version", "list"});
  // As the first of several arguments, --version is taken as the verb and rejected as unknown.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "kestrel-agent: unknown verb '--version' — try `kestrel agent run`, `kestrel agent "
            "work <id>` or `kestrel agent list`\n");
  // After a verb, --version is ignored, so the output matches "list --json" alone.
  r = sb.run({"list", "--json", "--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, sb.run({"list", "--json"}).out);
}

TEST(Dispatch, UnknownVerbsAreCaseSensitiveAndFlagsAreNotSkipped) {
  Sandbox sb;
  // "RUN" does not match "run", and a leading flag is read as the verb rather than skipped to
  // reach "list".
  for (const auto& verb : {"RUN", "--json"}) {
    auto r = sb.run({verb, "list"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("kestrel-agent: unknown verb '") + verb +
                         "' — try `kestrel agent run`, `kestrel agent work <id>` or "
                         "`kestrel agent list`\n");
  }
}

TEST(Dispatch, InvalidUtf8ArgumentIsAUsageError) {
  Sandbox sb;
  auto r = sb.run({"run", "glm", "caf\xe9"});
  EXPECT_EQ(r.code, 2);
  // Only the message's start and the UTF-8 phrase are checked, so how the bad argument is echoed
  // is left open.
  EXPECT_TRUE(r.err.starts_with("kestrel-agent: argument '")) << r.err;
  EXPECT_NE(r.err.find("not valid UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace e2e
