#include "engine/lane.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

using Args = std::vector<std::string>;

registry::Resolved lane_with(std::string cli, Args args = {},
                             std::map<std::string, std::string> env = {}) {
  registry::Resolved r;
  r.lane = "test-lane";
  r.model = "m";
  r.harness.name = cli + "-harness";
  r.harness.cli = cli;
  r.harness.args = std::move(args);
  r.harness.env = std::move(env);
  r.program = cli.empty() ? "" : "launcher-" + cli;
  return r;
}

std::vector<std::string> removed(const Invocation& inv) {
  return {inv.env_remove.begin(), inv.env_remove.end()};
}

struct LaneCase {
  const char* cli;
  Tools tier;
  Args want_args;
  bool on_stdin;
};

TEST(PlanLane, LaneArgumentsThenTheHarnessGrant) {
  const Args own = {"--model", "glm-5.3"};
  // Every tier of a harness that is Claude Code (claude-native, claude-code,
  // claude-vertex) or starts it (`ollama launch claude ... --`): the same
  // grant on both.
  const std::pair<Tools, Args> claude_grants[] = {
      {Tools::None, {"--model", "glm-5.3", "-p", "--tools", "", "--strict-mcp-config"}},
      {Tools::Ro,
       {"--model", "glm-5.3", "-p", "--tools", "Read,Grep,Glob", "--allowedTools",
        "Read,Grep,Glob", "--strict-mcp-config"}},
      {Tools::Rw,
       {"--model", "glm-5.3", "-p", "--tools", "Read,Grep,Glob,Edit,Write", "--allowedTools",
        "Read,Grep,Glob,Edit,Write", "--strict-mcp-config"}},
      {Tools::Yolo, {"--model", "glm-5.3", "-p", "--dangerously-skip-permissions"}},
  };
  std::vector<LaneCase> cases;
  for (const char* cli : {"claude", "ollama"}) {
    for (const auto& [tier, args] : claude_grants) cases.push_back({cli, tier, args, true});
  }
  cases.insert(cases.end(), {
      {"agy", Tools::Yolo, {"--model", "glm-5.3", "-p", "P", "--dangerously-skip-permissions"},
       false},
      {"agy", Tools::Ro, {"--model", "glm-5.3", "-p", "P", "--sandbox"}, false},
      {"kiln-agent", Tools::Rw, {"--model", "glm-5.3", "--tools", "rw"}, true},
  });
  for (const LaneCase& c : cases) {
    SCOPED_TRACE(std::string(c.cli) + " " + std::string(name(c.tier)));
    auto inv = plan_lane(lane_with(c.cli, own), c.tier, "P");
    ASSERT_TRUE(inv.has_value());
    EXPECT_EQ(inv->program, std::string("launcher-") + c.cli);
    EXPECT_EQ(inv->args, c.want_args);
    EXPECT_EQ(inv->prompt_on_stdin, c.on_stdin);
  }
}

TEST(PlanLane, ScrubsWhatTheLaneDoesNotSetItself) {
  auto none_set = plan_lane(lane_with("kiln-agent"), Tools::Ro, "");
  ASSERT_TRUE(none_set.has_value());
  EXPECT_EQ(removed(*none_set), (std::vector<std::string>{"ANTHROPIC_API_KEY",
                                                          "ANTHROPIC_AUTH_TOKEN", "AI_PROVIDER",
                                                          "AGENT_MODEL", "GCP_PROJECT"}));
  EXPECT_TRUE(none_set->env.empty());

  const std::map<std::string, std::string> some = {{"AGENT_MODEL", "qwen"},
                                                   {"AI_PROVIDER", "ollama"}};
  auto partial = plan_lane(lane_with("kiln-agent", {}, some), Tools::Ro, "");
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(removed(*partial), (std::vector<std::string>{"ANTHROPIC_API_KEY",
                                                         "ANTHROPIC_AUTH_TOKEN", "GCP_PROJECT"}));
  EXPECT_EQ(partial->env, some);

  const std::map<std::string, std::string> all = {{"ANTHROPIC_API_KEY", "a"},
                                                  {"ANTHROPIC_AUTH_TOKEN", "b"},
                                                  {"AI_PROVIDER", "c"},
                                                  {"AGENT_MODEL", "d"},
                                                  {"GCP_PROJECT", "e"}};
  auto full = plan_lane(lane_with("claude", {}, all), Tools::Ro, "");
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->env_remove.empty());
  EXPECT_EQ(full->env, all);
}

TEST(PlanLane, RefusesLanesItCannotDriveWhateverTheTier) {
  const std::string no_process =
      "that lane has no harness process — it is a direct-API lane, which `kestrel agent` "
      "cannot spawn. Give it a harness with `--harness kiln-agent`.";
  const auto not_driven = [](const std::string& h) {
    return "kestrel does not drive the '" + h +
           "' harness in print mode — its tool grant cannot be expressed, so a --tools tier "
           "here would be a claim kestrel cannot keep. Run `" +
           h + "` directly, or pick the lane's kiln-agent form with --harness kiln-agent.";
  };
  const std::pair<const char*, std::string> cases[] = {
      {"", no_process},
      {"Claude", not_driven("Claude")},
      {"qwen", not_driven("qwen")},
  };
  for (const auto& [cli, message] : cases) {
    for (Tools tier : {Tools::None, Tools::Yolo}) {
      auto inv = plan_lane(lane_with(cli), tier, "P");
      ASSERT_FALSE(inv.has_value()) << cli;
      EXPECT_EQ(inv.error().kind, cli::AgentError::Kind::Usage);
      EXPECT_EQ(inv.error().message, message);
    }
  }
}

}  // namespace
}  // namespace engine
