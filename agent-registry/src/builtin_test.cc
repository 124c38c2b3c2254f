#include "builtin.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "util/text.h"

namespace registry {
namespace {

Registry catalogue() { return {builtin::routes(), builtin::harnesses(), builtin::lanes()}; }

TEST(Catalogue, HoldsEveryRecordInTableOrder) {
  const Registry r = catalogue();
  EXPECT_EQ(util::join(r.route_names(), ","),
            "modelstudio-standard,modelstudio-token-plan,modelstudio-coding-plan,ollama-cloud,"
            "zai-anthropic,zai-paas,dashscope-anthropic,dashscope-credits,ollama-local,anthropic,"
            "claude-max,vertex,deepseek-anthropic,cf-nemo-proxy,antigravity-native");
  EXPECT_EQ(util::join(r.harness_names(), ","),
            "qwen-code,claude-code,claude-vertex,claude-native,ollama-launch,agy,kiln-agent,none");
  EXPECT_EQ(util::join(r.lane_names(), ","),
            "glm,glm-53,glm-ollama,zai,glm-5.3,qwen,qwen-coder,claude,vertex,deepseek,nemo,"
            "gemini,local");

  std::vector<std::size_t> model_counts;
  for (const Route& route : r.routes) model_counts.push_back(route.models.size());
  EXPECT_EQ(model_counts,
            (std::vector<std::size_t>{6, 15, 9, 3, 2, 10, 3, 1, 1, 0, 0, 0, 2, 1, 0}));
}

TEST(Catalogue, IsBuiltFreshOnEveryCall) {
  std::vector<Route> first = builtin::routes();
  first[0].models.clear();
  first[0].env_key = "CHANGED";
  EXPECT_EQ(builtin::routes()[0].env_key, "DASHSCOPE_API_KEY");
  EXPECT_EQ(builtin::routes()[0].models.size(), 6u);
  EXPECT_EQ(builtin::lanes(), builtin::lanes());
}

TEST(Catalogue, RoutesCarryEndpointsAndKeyNamesOnly) {
  for (const Route& route : builtin::routes()) {
    if (route.base_url.empty()) {
      EXPECT_TRUE(route.name == "claude-max" || route.name == "vertex" ||
                  route.name == "antigravity-native")
          << route.name;
    } else if (route.name == "ollama-local") {
      EXPECT_EQ(route.base_url, "http://127.0.0.1:11434/v1");
      EXPECT_EQ(route.env_key, "");
      EXPECT_EQ(route.billing, Billing::Local);
    } else {
      EXPECT_TRUE(util::starts_with(route.base_url, "https://")) << route.name;
    }
  }
  const Route zai = builtin::routes()[4];
  EXPECT_EQ(zai, builtin::route("zai-anthropic",
                                "Z.ai via its Anthropic-compatible endpoint (caps at 5.1)",
                                Dialect::Anthropic, "https://api.z.ai/api/anthropic",
                                "ZAI_API_KEY", Billing::Tokens,
                                {builtin::model("glm-5.1", 202752), builtin::model("glm-5", 202752)}));
  // The operator's route: an origin nobody can own until they name theirs.
  EXPECT_EQ(builtin::routes()[13].base_url, "https://nemo-proxy.invalid");
}

TEST(Catalogue, ModelsRecordLimitsAndThinking) {
  const std::vector<Route> routes = builtin::routes();
  EXPECT_EQ(routes[0].models[4],
            builtin::model("deepseek-v4-pro", 1000000, 393216).thinks_throttled({"high", "max"}));
  EXPECT_EQ(routes[1].models[0],
            builtin::model("qwen3.8-max", 1000000).thinks_by_default({"low", "medium", "xhigh"}));
  const Model& credits = routes[7].models.at(0);
  EXPECT_EQ(credits.id, "ZHIPU/GLM-5.3");
  EXPECT_EQ(credits.max_output, 128000u);
  EXPECT_EQ(credits.thinking, Thinking::Mandatory);
  EXPECT_EQ(credits.efforts, (std::vector<std::string>{"low", "high", "max"}));
  EXPECT_EQ(routes[13].models.at(0), builtin::model("nemotron"));
  for (const Route& route : routes) {
    for (const Model& m : route.models) {
      EXPECT_FALSE(m.price_in || m.price_out) << m.id;
    }
  }
}

TEST(Catalogue, HarnessesCarryTheirTemplates) {
  const std::vector<Harness> h = builtin::harnesses();
  const auto claude_env = builtin::env({{"ANTHROPIC_MODEL", "{model}"},
                                        {"ANTHROPIC_BASE_URL", "{base_url}"},
                                        {"ANTHROPIC_AUTH_TOKEN", "{key}"}});
  EXPECT_EQ(h[1].env, claude_env);
  EXPECT_EQ(h[1].env.begin()->first, "ANTHROPIC_AUTH_TOKEN");  // kept in name order
  EXPECT_FALSE(h[1].context_caching);
  EXPECT_EQ(h[4].args, (std::vector<std::string>{"launch", "claude", "--model", "{model}", "--"}));
  EXPECT_EQ(h[4].reaches, std::vector<std::string>{"ollama-cloud"});
  EXPECT_FALSE(h[4].pins_route);
  EXPECT_EQ(h[6].env.at("AI_PROVIDER"), "{route}");
  EXPECT_EQ(h[7].cli, "");
  std::size_t with_env = std::count_if(h.begin(), h.end(), [](const Harness& x) { return !x.env.empty(); });
  EXPECT_EQ(with_env, 4u);
}

TEST(Catalogue, LanesCarryAliasesAndLaunchers) {
  const std::vector<Lane> lanes = builtin::lanes();
  std::vector<std::string> launched;
  for (const Lane& lane : lanes) {
    EXPECT_EQ(lane.label, "");
    EXPECT_FALSE(lane.character.empty()) << lane.name;
    if (!lane.launcher.empty()) launched.push_back(lane.name + "=" + lane.launcher);
  }
  EXPECT_EQ(util::join(launched, ","),
            "zai=run-glm-cc,vertex=vertex-claude,deepseek=deepseek,nemo=run-nemo");
  EXPECT_EQ(lanes[11].aliases, (std::vector<std::string>{"antigravity", "agy"}));
  EXPECT_EQ(lanes[11].model, "");
  EXPECT_EQ(lanes[0].character,
            "GLM on the prepaid Token Plan under the caching qwen harness — the house default");
}

TEST(Catalogue, EveryLaneResolvesWithoutWarnings) {
  const Registry r = catalogue();
  for (const std::string& name : r.lane_names()) {
    const auto resolved = r.resolve(name, {});
    ASSERT_TRUE(resolved.has_value()) << name << ": " << resolved.error().message();
    EXPECT_TRUE(resolved->warnings.empty()) << name << ": " << resolved->warnings[0].message();
  }
}

}  // namespace
}  // namespace registry
