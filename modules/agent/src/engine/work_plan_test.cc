#include "engine/work_plan.h"

#include <gtest/gtest.h>

#include "exec/test_support.h"

namespace engine {
namespace {

using exec::testing::ScopedEnv;
using Args = std::vector<std::string>;

WorkFlags basic_flags() {
  WorkFlags f;
  f.cwd = "/p";
  f.db = "D";
  f.scope = "fleet";
  return f;
}

TEST(PlanWork, KilnAgentWithTheWorkFlags) {
  auto inv = plan_work("M", Tools::Ro, basic_flags());
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(inv->program, "kiln-agent");
  EXPECT_EQ(inv->args, (Args{"--model", "M", "--tools", "ro", "--json", "--cwd", "/p", "--db",
                             "D", "--scope", "fleet"}));
  EXPECT_EQ(std::vector<std::string>(inv->env_remove.begin(), inv->env_remove.end()),
            (std::vector<std::string>{"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "AI_PROVIDER",
                                      "GCP_PROJECT"}));
  EXPECT_TRUE(inv->env.empty());
  EXPECT_TRUE(inv->prompt_on_stdin);
}

TEST(ApplyWorkFlags, OptionalFlagsInOrder) {
  struct Case {
    const char* what;
    WorkFlags flags;
    Args tail;  // what follows the always-present flags
    bool on_stdin;
  };
  WorkFlags iter_park = basic_flags();
  iter_park.max_iterations = 40;
  iter_park.park = true;
  WorkFlags deny = basic_flags();
  deny.resume = Resume{"A", "S", Decision::Deny};
  WorkFlags everything = iter_park;
  everything.resume = Resume{"A", "S", Decision::Approve};
  WorkFlags big = basic_flags();
  big.max_iterations = 4294967295u;

  const Case cases[] = {
      {"iterations and park", iter_park, {"--max-iterations", "40", "--approvals", "park"}, true},
      {"resume deny", deny,
       {"--confirm-action", "A", "--session", "S", "--decision", "deny"}, false},
      {"everything", everything,
       {"--max-iterations", "40", "--approvals", "park", "--confirm-action", "A", "--session",
        "S", "--decision", "approve"},
       false},
      {"largest count", big, {"--max-iterations", "4294967295"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Invocation inv{"kiln-agent", {"--tools", "rw"}, {}, {{"K", "V"}}, true};
    apply_work_flags(inv, c.flags);
    Args want = {"--tools", "rw", "--json", "--cwd", "/p", "--db", "D", "--scope", "fleet"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(inv.args, want);
    EXPECT_EQ(inv.prompt_on_stdin, c.on_stdin);
    EXPECT_EQ(inv.program, "kiln-agent");
    EXPECT_EQ(inv.env, (std::map<std::string, std::string>{{"K", "V"}}));
  }
}

registry::Resolved lane_with(std::string cli) {
  registry::Resolved r;
  r.lane = "qwen-coder";
  r.harness.name = "qc";
  r.harness.cli = std::move(cli);
  r.harness.args = {"--model", "qwen3"};
  r.harness.env = {{"AI_PROVIDER", "ollama"}};
  r.program = r.harness.cli;
  return r;
}

TEST(PlanWorkLane, KilnAgentLaneGetsLaneArgsThenTierThenWorkFlags) {
  auto inv = plan_work_lane(lane_with("kiln-agent"), Tools::Rw, basic_flags());
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(inv->program, "kiln-agent");
  EXPECT_EQ(inv->args, (Args{"--model", "qwen3", "--tools", "rw", "--json", "--cwd", "/p",
                             "--db", "D", "--scope", "fleet"}));
  EXPECT_EQ(inv->env.at("AI_PROVIDER"), "ollama");
  EXPECT_TRUE(inv->prompt_on_stdin);
}

TEST(PlanWorkLane, OtherHarnessesAreRefusedByLaneAndHarnessName) {
  for (const char* cli : {"claude", "agy", ""}) {
    auto inv = plan_work_lane(lane_with(cli), Tools::Ro, basic_flags());
    ASSERT_FALSE(inv.has_value()) << cli;
    EXPECT_EQ(inv.error().kind, cli::AgentError::Kind::Usage);
    EXPECT_EQ(inv.error().message,
              "lane 'qwen-coder' runs the 'qc' harness, which cannot work a ledger item — the "
              "work lane needs the in-house loop, whose --json/--db/--scope/--approvals flags "
              "no other harness accepts. Pick a kiln-agent lane, or add --harness kiln-agent if "
              "the route serves it.");
  }
}

TEST(DefaultDbPath, XdgDataHomeUnlessBlankThenHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    const char* want;
  };
  const Case cases[] = {
      {"/x", "/home/u", "/x/kiln-agent/agent.db"},
      {" /x ", "/home/u", " /x /kiln-agent/agent.db"},  // used untrimmed
      {" \t", "/home/u", "/home/u/.local/share/kiln-agent/agent.db"},
      {"", "/home/u", "/home/u/.local/share/kiln-agent/agent.db"},
      {std::nullopt, "/home/u", "/home/u/.local/share/kiln-agent/agent.db"},
      {std::nullopt, std::nullopt, "/.local/share/kiln-agent/agent.db"},
      {"\xff", "/home/u", "/home/u/.local/share/kiln-agent/agent.db"},  // not valid text
  };
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(default_db_path(), c.want) << c.xdg.value_or("(unset)");
  }
}

}  // namespace
}  // namespace engine
