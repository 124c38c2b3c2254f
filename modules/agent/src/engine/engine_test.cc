#include "engine/engine.h"

#include <gtest/gtest.h>

#include "exec/test_support.h"

namespace engine {
namespace {

using exec::testing::ScopedEnv;
using exec::testing::TempDir;
using Args = std::vector<std::string>;

std::vector<std::string> removed(const Invocation& inv) {
  return {inv.env_remove.begin(), inv.env_remove.end()};
}

TEST(ParseEngine, NamesAndAliasesInAnyCase) {
  const std::pair<const char*, Engine> cases[] = {
      {"glm", Engine::Glm},          {"GLM", Engine::Glm},
      {"Ollama-Cloud", Engine::Glm}, {"Ollama", Engine::Local},
      {"AGY", Engine::Gemini},       {"antigravity", Engine::Gemini},
      {"gemini", Engine::Gemini},    {"Claude", Engine::Claude},
      {"z.ai", Engine::Zai},         {"zai", Engine::Zai},
      {"local", Engine::Local},      {"KILN", Engine::KilnAgent},
      {"kiln_agent", Engine::KilnAgent}, {"kiln-agent", Engine::KilnAgent},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_engine(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(ParseEngine, UnknownShowsTheLoweredTextUntrimmed) {
  const std::pair<const char*, const char*> cases[] = {
      {" glm", "unknown engine ' glm' — pick one of: glm, gemini, claude, zai, local, kiln-agent"},
      {"GPT", "unknown engine 'gpt' — pick one of: glm, gemini, claude, zai, local, kiln-agent"},
      {"", "unknown engine '' — pick one of: glm, gemini, claude, zai, local, kiln-agent"},
  };
  for (const auto& [text, message] : cases) {
    auto got = parse_engine(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().kind, cli::AgentError::Kind::Usage);
    EXPECT_EQ(got.error().message, message);
  }
}

TEST(ParseTools, NamesAliasesAndRejects) {
  const std::pair<const char*, Tools> cases[] = {
      {"none", Tools::None}, {"ro", Tools::Ro},       {"READONLY", Tools::Ro},
      {"read", Tools::Ro},   {"Write", Tools::Rw},    {"rw", Tools::Rw},
      {"all", Tools::Yolo},  {"YOLO", Tools::Yolo},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_tools(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  auto bad = parse_tools("Read-Only");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, cli::AgentError::Kind::Usage);
  EXPECT_EQ(bad.error().message,
            "unknown --tools mode 'read-only' — pick one of: none, ro, rw, yolo");
}

TEST(EngineTable, NamesRoundTripThroughParse) {
  for (Engine e : kAllEngines) EXPECT_EQ(parse_engine(name(e)), e);
  for (Tools t : {Tools::None, Tools::Ro, Tools::Rw, Tools::Yolo}) {
    EXPECT_EQ(parse_tools(name(t)), t);
  }
  EXPECT_EQ(program(Engine::Gemini), "agy");
  EXPECT_EQ(program(Engine::Zai), "run-glm");
  EXPECT_EQ(default_model(Engine::Glm), "glm-5.2:cloud");
  EXPECT_EQ(default_model(Engine::Local), "gemma4:12b");
  EXPECT_EQ(default_model(Engine::Claude), "");
}

TEST(CloudModel, AddsTheCloudTagOnlyWithoutATag) {
  EXPECT_EQ(cloud_model("glm-5.2"), "glm-5.2:cloud");
  EXPECT_EQ(cloud_model("glm-5.2:cloud"), "glm-5.2:cloud");
  EXPECT_EQ(cloud_model("qwen:7b"), "qwen:7b");
}

// The Claude Code CLI offers the model its whole tool set, and every MCP
// server of the user's own configuration, unless told otherwise; what the
// user's settings allow then runs. So each tier names the tools the model
// is offered and loads no MCP server, besides pre-approving them.
TEST(ClaudeToolArgs, OneGrantPerTier) {
  EXPECT_EQ(claude_tool_args(Tools::None), (Args{"--tools", "", "--strict-mcp-config"}));
  EXPECT_EQ(claude_tool_args(Tools::Ro),
            (Args{"--tools", "Read,Grep,Glob", "--allowedTools", "Read,Grep,Glob",
                  "--strict-mcp-config"}));
  EXPECT_EQ(claude_tool_args(Tools::Rw),
            (Args{"--tools", "Read,Grep,Glob,Edit,Write", "--allowedTools",
                  "Read,Grep,Glob,Edit,Write", "--strict-mcp-config"}));
  EXPECT_EQ(claude_tool_args(Tools::Yolo), Args{"--dangerously-skip-permissions"});
}

struct PlanCase {
  Engine engine;
  std::optional<std::string> model;
  Tools tier;
  const char* program;
  Args args;
  std::vector<std::string> env_remove;
  bool on_stdin;
};

TEST(Plan, EveryEngineAcrossTiers) {
  const std::vector<std::string> anthropic = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"};
  const std::vector<std::string> kiln = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                                         "AI_PROVIDER", "GCP_PROJECT"};
  const Args none = {"--tools", "", "--strict-mcp-config"};
  const Args ro = {"--tools", "Read,Grep,Glob", "--allowedTools", "Read,Grep,Glob",
                   "--strict-mcp-config"};
  const Args rw = {"--tools", "Read,Grep,Glob,Edit,Write", "--allowedTools",
                   "Read,Grep,Glob,Edit,Write", "--strict-mcp-config"};
  const auto with = [](Args head, const Args& grant) {
    head.insert(head.end(), grant.begin(), grant.end());
    return head;
  };
  const Args glm = {"launch", "claude", "--model", "glm-5.2:cloud", "--", "-p"};
  const PlanCase cases[] = {
      // Every engine that starts Claude Code, in every tier: the launchers
      // (`ollama launch claude ... --`, run-glm) get the same grant as the
      // CLI itself.
      {Engine::Glm, std::nullopt, Tools::None, "ollama", with(glm, none), {}, true},
      {Engine::Glm, std::nullopt, Tools::Ro, "ollama", with(glm, ro), {}, true},
      {Engine::Glm, std::nullopt, Tools::Rw, "ollama", with(glm, rw), {}, true},
      {Engine::Glm, std::nullopt, Tools::Yolo, "ollama",
       with(glm, {"--dangerously-skip-permissions"}), {}, true},
      {Engine::Glm, "glm-5.3", Tools::Ro, "ollama",
       {"launch", "claude", "--model", "glm-5.3:cloud", "--", "-p", "--tools", "Read,Grep,Glob",
        "--allowedTools", "Read,Grep,Glob", "--strict-mcp-config"},
       {}, true},
      {Engine::Glm, "qwen3:8b", Tools::Yolo, "ollama",
       {"launch", "claude", "--model", "qwen3:8b", "--", "-p", "--dangerously-skip-permissions"},
       {}, true},
      {Engine::Claude, std::nullopt, Tools::None, "claude", with({"-p"}, none), anthropic, true},
      {Engine::Claude, "opus", Tools::None, "claude",
       {"-p", "--model", "opus", "--tools", "", "--strict-mcp-config"}, anthropic, true},
      {Engine::Claude, std::nullopt, Tools::Ro, "claude", with({"-p"}, ro), anthropic, true},
      {Engine::Claude, "opus", Tools::Rw, "claude", with({"-p", "--model", "opus"}, rw),
       anthropic, true},
      {Engine::Claude, std::nullopt, Tools::Yolo, "claude",
       {"-p", "--dangerously-skip-permissions"}, anthropic, true},
      // Only glm tags its model for the cloud.
      {Engine::Zai, "glm-5.2", Tools::None, "run-glm", with({"-p", "--model", "glm-5.2"}, none),
       {}, true},
      {Engine::Zai, std::nullopt, Tools::Ro, "run-glm", with({"-p"}, ro), {}, true},
      {Engine::Zai, std::nullopt, Tools::Rw, "run-glm", with({"-p"}, rw), {}, true},
      {Engine::Zai, std::nullopt, Tools::Yolo, "run-glm", {"-p", "--dangerously-skip-permissions"},
       {}, true},
      {Engine::Gemini, std::nullopt, Tools::None, "agy", {"-p", "P", "--sandbox"}, {}, false},
      {Engine::Gemini, std::nullopt, Tools::Ro, "agy", {"-p", "P", "--sandbox"}, {}, false},
      {Engine::Gemini, "g-2", Tools::Rw, "agy",
       {"-p", "P", "--dangerously-skip-permissions", "--model", "g-2"}, {}, false},
      {Engine::Local, std::nullopt, Tools::None, "ollama",
       {"run", "--hidethinking", "gemma4:12b", "--", "P"}, {}, false},
      {Engine::Local, "llama3", Tools::None, "ollama", {"run", "--hidethinking", "llama3", "--", "P"},
       {}, false},
      {Engine::KilnAgent, "M", Tools::Ro, "kiln-agent", {"--model", "M", "--tools", "ro"}, kiln,
       true},
      {Engine::KilnAgent, std::nullopt, Tools::Yolo, "kiln-agent", {"--tools", "yolo"}, kiln,
       true},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(std::string(name(c.engine)) + " " + std::string(name(c.tier)));
    auto inv = plan(c.engine, c.model, c.tier, "P");
    ASSERT_TRUE(inv.has_value());
    EXPECT_EQ(inv->program, c.program);
    EXPECT_EQ(inv->args, c.args);
    EXPECT_EQ(removed(*inv), c.env_remove);
    EXPECT_TRUE(inv->env.empty());
    EXPECT_EQ(inv->prompt_on_stdin, c.on_stdin);
  }
}

TEST(Plan, LocalRefusesEveryToolTier) {
  for (Tools t : {Tools::Ro, Tools::Rw, Tools::Yolo}) {
    auto inv = plan(Engine::Local, std::nullopt, t, "P");
    ASSERT_FALSE(inv.has_value());
    EXPECT_EQ(inv.error().kind, cli::AgentError::Kind::Usage);
    EXPECT_EQ(inv.error().message,
              "local ollama models are text-only (no tools) — use `--engine glm` for a "
              "tool-using run");
  }
}

// A program name no real system directory holds.
constexpr const char* kProgram = "kestrel-test-engine-program";

TEST(ResolveProgram, FirstExecutableInTheUserDirectoriesWins) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  ScopedEnv path("PATH", home / "bin");
  EXPECT_EQ(resolve_program(kProgram), kProgram);

  // A directory or a file without execute bits is not a program: the
  // search goes on, as the list's "installed" does.
  home.dir(std::string(".local/bin/") + kProgram);
  home.file(std::string(".npm-global/bin/") + kProgram, 0644);
  const std::string cargo = home.file(std::string(".cargo/bin/") + kProgram);
  EXPECT_EQ(resolve_program(kProgram), cargo);

  // A name with a slash is a path of its own, never joined to a directory.
  home.file(".local/bin/sub/tool");
  EXPECT_EQ(resolve_program("sub/tool"), "sub/tool");
}

TEST(ResolveProgram, UnsetHomeFallsThroughToTheBareName) {
  ScopedEnv env("HOME", std::nullopt);
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_EQ(resolve_program(kProgram), kProgram);
}

TEST(Probe, FixedDirectoryOrPath) {
  TempDir t;
  ScopedEnv home("HOME", t / "home");
  ScopedEnv path("PATH", t / "bin");
  const std::string engine_program(program(Engine::KilnAgent));
  if (resolve_program(engine_program) != engine_program) {
    GTEST_SKIP() << "this machine has " << engine_program << " in a system bin directory";
  }
  EXPECT_FALSE(probe(Engine::KilnAgent));
  t.file("bin/" + engine_program, 0755);
  EXPECT_TRUE(probe(Engine::KilnAgent));
  EXPECT_EQ(resolve_program(engine_program), t / "bin/" + engine_program);
  // Without PATH, the user directories still count; a file there that no
  // one may execute does not.
  ScopedEnv no_path("PATH", std::nullopt);
  t.file("home/.local/bin/" + engine_program, 0644);
  EXPECT_FALSE(probe(Engine::KilnAgent));
  t.file("home/.local/bin/" + engine_program, 0755);
  EXPECT_TRUE(probe(Engine::KilnAgent));
}

}  // namespace
}  // namespace engine
