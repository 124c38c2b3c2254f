#include <gtest/gtest.h>
#include <sys/stat.h>

#include "builtin.h"
#include "registry.h"
#include "test_support.h"
#include "util/text.h"

namespace registry {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using Kind = RegistryError::Kind;

Registry catalogue() { return {builtin::routes(), builtin::harnesses(), builtin::lanes()}; }

Registry file_of(const std::string& json) {
  auto parsed = parse_registry(json);
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  return parsed.value_or(Registry{});
}

Overrides route_override(std::string route) { return Overrides{.model = {}, .route = route, .harness = {}}; }
Overrides model_override(std::string model) { return Overrides{.model = model, .route = {}, .harness = {}}; }

std::vector<std::string> messages(const std::vector<Warning>& warnings) {
  std::vector<std::string> out;
  for (const Warning& w : warnings) out.push_back(w.message());
  return out;
}

// ---- merge ----------------------------------------------------------------

TEST(Merge, ReplacesWholeRecordsInPlaceAndAppendsNewOnes) {
  Registry r = catalogue();
  r.merge(file_of(R"({
    "routes": [
      {"name": "ollama-local", "dialect": "open-ai-chat", "base_url": "http://10.0.0.2:11434/v1",
       "billing": "local"},
      {"name": "extra", "dialect": "vertex", "base_url": "", "billing": "tokens", "label": "first"},
      {"name": "extra", "dialect": "vertex", "base_url": "", "billing": "tokens", "label": "second"}
    ],
    "lanes": [{"name": "GLM", "model": "m", "route": "extra", "harness": "none"},
              {"name": "mine", "model": "m", "route": "extra", "harness": "none"}]
  })"));

  ASSERT_EQ(r.routes.size(), 16u);
  const Route& local = r.routes[8];
  EXPECT_EQ(local.name, "ollama-local");
  EXPECT_EQ(local.base_url, "http://10.0.0.2:11434/v1");
  EXPECT_TRUE(local.models.empty());  // not carried over from the built-in record
  EXPECT_EQ(local.label, "");
  EXPECT_EQ(r.routes[15].label, "second");
  EXPECT_EQ(r.route_names()[9], "anthropic");

  // Names merge exactly: "GLM" is a new lane, and lookup still finds "glm" first.
  EXPECT_EQ(util::join(r.lane_names(), ","),
            "glm,glm-53,glm-ollama,zai,glm-5.3,qwen,qwen-coder,claude,vertex,deepseek,nemo,"
            "gemini,local,GLM,mine");
  EXPECT_EQ(r.resolve("GLM", {})->lane, "glm");
  EXPECT_EQ(r.harnesses, builtin::harnesses());
}

// ---- resolve: lane lookup -------------------------------------------------

TEST(Resolve, LaneQueriesIgnoreCaseAndSurroundingSpace) {
  const Registry r = catalogue();
  EXPECT_EQ(r.resolve(" GLM ", {})->lane, "glm");
  EXPECT_EQ(r.resolve("Z.AI", {})->lane, "zai");
  EXPECT_EQ(r.resolve("ollama-cloud", {})->lane, "glm-53");  // first of two lanes with that alias
  EXPECT_EQ(r.resolve("\t coder\n", {})->lane, "qwen-coder");
}

TEST(Resolve, LaneQueriesUseUnicodeCaseAndSpace) {
  Registry r = catalogue();
  r.merge(file_of(R"({"lanes": [{"name": "Éclair", "model": "", "route": "vertex",
                                 "harness": "none", "aliases": ["ÅSA"]}]})"));
  EXPECT_EQ(r.resolve("\u00A0éCLAIR\u3000", {})->lane, "Éclair");
  EXPECT_EQ(r.resolve("åsa", {})->lane, "Éclair");
}

TEST(Resolve, UnknownLaneListsEveryLane) {
  const auto result = catalogue().resolve("  nope ", {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Kind::NoSuchLane);
  EXPECT_EQ(result.error().message(),
            "unknown lane 'nope'. Known lanes: glm, glm-53, glm-ollama, zai, glm-5.3, qwen, "
            "qwen-coder, claude, vertex, deepseek, nemo, gemini, local");
}

// ---- resolve: routes, harnesses, models -----------------------------------

TEST(Resolve, RouteAndHarnessOverridesForgiveAsciiCaseOnly) {
  const Registry r = catalogue();
  const auto picked = r.resolve("zai", route_override(" MODELSTUDIO-STANDARD "));
  ASSERT_TRUE(picked.has_value()) << picked.error().message();
  EXPECT_EQ(picked->route.name, "modelstudio-standard");

  const auto unknown = r.resolve("glm", route_override(" nowhere "));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(),
            "unknown route 'nowhere'. Known routes: modelstudio-standard, modelstudio-token-plan, "
            "modelstudio-coding-plan, ollama-cloud, zai-anthropic, zai-paas, dashscope-anthropic, "
            "dashscope-credits, ollama-local, anthropic, claude-max, vertex, deepseek-anthropic, "
            "cf-nemo-proxy, antigravity-native");

  const auto harness = r.resolve("glm", Overrides{.model = {}, .route = {}, .harness = "Qwen-Code"});
  ASSERT_TRUE(harness.has_value());
  EXPECT_EQ(harness->harness.name, "qwen-code");
  const auto no_harness = r.resolve("glm", Overrides{.model = {}, .route = {}, .harness = "vim"});
  ASSERT_FALSE(no_harness.has_value());
  EXPECT_EQ(no_harness.error().kind(), Kind::NoSuchHarness);
  EXPECT_EQ(no_harness.error().message(),
            "unknown harness 'vim'. Known harnesses: qwen-code, claude-code, claude-vertex, "
            "claude-native, ollama-launch, agy, kiln-agent, none");
}

TEST(Resolve, LanesNamingMissingRecordsFailWhenResolved) {
  Registry r = catalogue();
  r.merge(file_of(R"({"routes": [{"name": "Ürün", "dialect": "vertex", "base_url": "", "billing": "plan"}],
    "lanes": [{"name": "a", "model": "", "route": " gone ", "harness": "none"},
              {"name": "b", "model": "", "route": "vertex", "harness": "gone"},
              {"name": "c", "model": "", "route": "üRÜN", "harness": "none"}]})"));
  EXPECT_EQ(r.resolve("a", {}).error().message(),
            "lane 'a' names route ' gone ', which is not in the registry");
  EXPECT_EQ(r.resolve("b", {}).error().message(),
            "lane 'b' names harness 'gone', which is not in the registry");
  EXPECT_EQ(r.resolve("c", {}).error().kind(), Kind::LaneRouteMissing);  // no Unicode folding
}

TEST(Resolve, ModelIdsAreCaseSensitive) {
  const auto result = catalogue().resolve("glm", model_override("GLM-5.2"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Kind::ModelNotServed);
  EXPECT_EQ(result.error().message(),
            "route 'modelstudio-token-plan' does not serve model 'GLM-5.2'. It serves: "
            "qwen3.8-max, qwen3.8-max-preview, qwen3.7-max, qwen3.7-plus, qwen3.6-plus, "
            "qwen3.6-flash, glm-5.2, glm-5.1, glm-5, deepseek-v4-pro, deepseek-v3.2, "
            "kimi-k2.7-code, kimi-k2.6, kimi-k2.5, MiniMax-M2.5");
}

TEST(Resolve, RouteWithoutModelListAcceptsAnyModel) {
  const auto claude = catalogue().resolve("claude", {});
  ASSERT_TRUE(claude.has_value());
  EXPECT_EQ(claude->model, "opus");
  EXPECT_EQ(claude->program, "claude");
  EXPECT_TRUE(claude->warnings.empty());
  EXPECT_EQ(claude->route, builtin::routes()[10]);
  EXPECT_TRUE(catalogue().resolve("gemini", model_override("")).has_value());
}

// ---- resolve: warnings ----------------------------------------------------

TEST(Resolve, WarnsAboutUncachedPlanThenDialect) {
  const auto zai = catalogue().resolve("zai", route_override("modelstudio-token-plan"));
  ASSERT_TRUE(zai.has_value()) << zai.error().message();
  EXPECT_EQ(zai->program, "run-glm-cc");
  ASSERT_EQ(zai->warnings.size(), 2u);
  EXPECT_EQ(zai->warnings[0].kind(), Warning::Kind::UncachedPlan);
  EXPECT_EQ(messages(zai->warnings),
            (std::vector<std::string>{
                "harness 'claude-code' does not cache context, and 'modelstudio-token-plan' is a "
                "prepaid plan — every turn re-sends the whole transcript against a monthly "
                "ceiling",
                "harness 'claude-code' speaks Anthropic but route 'modelstudio-token-plan' speaks "
                "OpenAiChat — a translating proxy has to be in the path"}));
}

TEST(Resolve, WarnsWhenAnUnpinnedHarnessCouldPickAnyOfSeveralRoutes) {
  const auto glm = catalogue().resolve("glm", model_override("qwen3.7-plus"));
  ASSERT_TRUE(glm.has_value());
  ASSERT_EQ(glm->warnings.size(), 1u);
  EXPECT_EQ(glm->warnings[0].kind(), Warning::Kind::UnpinnedRoute);
  EXPECT_EQ(glm->warnings[0].message(),
            "harness 'qwen-code' cannot be pointed at a route, and 'qwen3.7-plus' is served by "
            "modelstudio-standard, modelstudio-token-plan, modelstudio-coding-plan — its own "
            "config decides which, so the billing here is not ours to promise");
}

TEST(Resolve, NoDialectWarningForNativeSidesOrProcesslessHarness) {
  const Registry r = catalogue();
  // claude-native speaks its own protocol; none has no program.
  EXPECT_TRUE(r.resolve("claude", route_override("anthropic"))->warnings.empty());
  EXPECT_TRUE(r.resolve("glm-5.3", route_override("anthropic"))->warnings.empty());
  const auto vertex = r.resolve("vertex", route_override("anthropic"));
  ASSERT_EQ(vertex->warnings.size(), 1u);
  EXPECT_EQ(vertex->warnings[0].message(),
            "harness 'claude-vertex' speaks Vertex but route 'anthropic' speaks Anthropic — a "
            "translating proxy has to be in the path");
}

TEST(Resolve, RoutesServingFollowRegistryOrderAndReach) {
  const Registry r = catalogue();
  EXPECT_EQ(r.routes_serving("glm-5.1"),
            (std::vector<std::string>{"modelstudio-standard", "modelstudio-token-plan",
                                      "zai-anthropic", "zai-paas"}));
  EXPECT_EQ(r.reachable_routes_serving("glm-5.1", builtin::harnesses()[0]),
            (std::vector<std::string>{"modelstudio-standard", "modelstudio-token-plan"}));
  EXPECT_EQ(r.reachable_routes_serving("glm-5.1", builtin::harnesses()[1]).size(), 4u);
  EXPECT_TRUE(r.routes_serving("opus").empty());
}

// ---- templates ------------------------------------------------------------

TEST(Templates, EnvCarriesTheKeyAndArgsNeverDo) {
  Registry r = catalogue();
  r.merge(file_of(R"({"harnesses": [{"name": "tool", "cli": "tool", "dialect": "anthropic",
      "env": {"TOKEN": "{key}", "WHERE": "{base_url}|{env_key}|{route}"},
      "args": ["--token={key}", "--model", "{model}", "{unknown}"]}],
    "lanes": [{"name": "t", "model": "glm-5.1", "route": "zai-anthropic", "harness": "tool"}]})"));
  const ScopedEnv key("ZAI_API_KEY", " sk-secret ");
  const Resolved t = r.resolve("t", {}).value();
  EXPECT_EQ(t.env().at("TOKEN"), " sk-secret ");
  EXPECT_EQ(t.env().at("WHERE"), "https://api.z.ai/api/anthropic|ZAI_API_KEY|zai-anthropic");
  EXPECT_EQ(t.args(), (std::vector<std::string>{"--token=", "--model", "glm-5.1", "{unknown}"}));
}

TEST(Templates, ZaiLaneEnvironment) {
  const Resolved zai = catalogue().resolve("zai", {}).value();
  {
    const ScopedEnv unset("ZAI_API_KEY", std::nullopt);
    EXPECT_EQ(zai.env(), (std::map<std::string, std::string>{
                             {"ANTHROPIC_AUTH_TOKEN", ""},
                             {"ANTHROPIC_BASE_URL", "https://api.z.ai/api/anthropic"},
                             {"ANTHROPIC_MODEL", "glm-5.1"}}));
  }
  const ScopedEnv set("ZAI_API_KEY", "k-123");
  EXPECT_EQ(zai.env().at("ANTHROPIC_AUTH_TOKEN"), "k-123");
}

TEST(Templates, LaterPlaceholdersExpandInsideEarlierValues) {
  Resolved r;
  r.model = "{route}-{key}";
  r.route.name = "zai";
  r.route.base_url = "https://h/{model}";
  EXPECT_EQ(r.subst("{model}|{base_url}|{{key}}", "K"), "zai-K|https://h/{model}|{K}");
  r.model = "{model}";
  EXPECT_EQ(r.subst("{model}", ""), "{model}");  // a value is not rescanned by its own step
}

// ---- preflight ------------------------------------------------------------

// A private HOME and PATH for tests that look for programs.
class Preflight : public ::testing::Test {
 protected:
  std::string install(const std::string& dir, const std::string& program) {
    const std::string path = tmp_.write(dir + "/" + program, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  TempDir tmp_;
  ScopedEnv home_{"HOME", tmp_.path() + "/home"};
  ScopedEnv path_{"PATH", "::" + tmp_.path() + "/bin:"};
  Registry registry_ = catalogue();
};

TEST_F(Preflight, FindsProgramsInUserDirectoriesThenPath) {
  EXPECT_TRUE(Harness::found_on_path(""));
  EXPECT_FALSE(Harness::found_on_path("kestrel-test-tool"));
  install("home/.npm-global/bin", "kestrel-test-tool");
  EXPECT_TRUE(Harness::found_on_path("kestrel-test-tool"));
  EXPECT_FALSE(Harness::found_on_path("kestrel-test-other"));
  install("bin", "kestrel-test-other");
  EXPECT_TRUE(Harness::found_on_path("kestrel-test-other"));
  install("home/.local/bin", "third");
  EXPECT_TRUE(Harness::found_on_path("third"));
  // A path is taken as it is, and must name an executable file.
  EXPECT_TRUE(Harness::found_on_path(tmp_.path() + "/home/.local/bin/third"));
  EXPECT_FALSE(Harness::found_on_path(tmp_.path() + "/home"));
  EXPECT_FALSE(Harness::found_on_path(tmp_.path() + "/missing/third"));
}

TEST_F(Preflight, BlankKeyIsNotSet) {
  install("bin", "run-qwen");
  const Resolved glm = registry_.resolve("glm", {}).value();
  const std::vector<std::optional<std::string>> blank{std::nullopt, "", "  \t"};
  for (const std::optional<std::string>& value : blank) {
    const ScopedEnv key("BAILIAN_TOKEN_PLAN_API_KEY", value);
    const auto problem = registry_.preflight(glm);
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->kind(), Kind::KeyNotSet);
    EXPECT_EQ(problem->message(),
              "route 'modelstudio-token-plan' needs $BAILIAN_TOKEN_PLAN_API_KEY, which is not set");
  }
  const ScopedEnv key("BAILIAN_TOKEN_PLAN_API_KEY", "sk");
  EXPECT_FALSE(registry_.preflight(glm).has_value());
}

TEST_F(Preflight, MissingProgramIsReportedBeforeMissingKey) {
  const ScopedEnv no_key("ZAI_API_KEY", std::nullopt);
  install("bin", "claude");  // the harness program, but the lane runs its launcher
  const auto zai = registry_.preflight(registry_.resolve("zai", {}).value());
  ASSERT_TRUE(zai.has_value());
  EXPECT_EQ(zai->message(), "harness 'claude-code' needs `run-glm-cc`, which is not installed here");

  const auto local = registry_.preflight(registry_.resolve("local", {}).value());
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->kind(), Kind::HarnessNotInstalled);
  install("bin", "kiln-agent");
  EXPECT_FALSE(registry_.preflight(registry_.resolve("local", {}).value()).has_value());
}

TEST_F(Preflight, ProcesslessLaneOnlyNeedsItsKey) {
  const Resolved direct = registry_.resolve("glm53", {}).value();
  EXPECT_EQ(direct.program, "");
  {
    const ScopedEnv no_key("DASHSCOPE_API_KEY_CREDITS", std::nullopt);
    EXPECT_EQ(registry_.preflight(direct)->kind(), Kind::KeyNotSet);
  }
  const ScopedEnv key("DASHSCOPE_API_KEY_CREDITS", "x");
  EXPECT_FALSE(registry_.preflight(direct).has_value());
}

}  // namespace
}  // namespace registry
