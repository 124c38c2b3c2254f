// `run` on the built-in engines: target and prompt selection, the exact
// child command line, output modes and exit statuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sandbox.h"

namespace e2e {
namespace {

using Strings = std::vector<std::string>;

TEST(RunEngine, StdinPromptIsTrimmedAndGlmIsTheDefault) {
  Sandbox sb;
  sb.stub("ollama", "echo '  the answer  '");
  auto r = sb.run({"run"}, "  why?\n ");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "  the answer\n");
  const auto err = lines(r.err);
  ASSERT_EQ(err.size(), 2u) << r.err;
  EXPECT_EQ(err[0], "⇢ glm (ollama · glm-5.2:cloud) …");
  EXPECT_TRUE(err[1].starts_with("⇠ glm · ") && err[1].ends_with("ms")) << err[1];
  EXPECT_EQ(sb.argv_of("ollama"),
            (Strings{"launch", "claude", "--model", "glm-5.2:cloud", "--", "-p", "--tools", "",
                     "--strict-mcp-config"}));
  EXPECT_EQ(sb.stdin_of("ollama"), "why?");
}

TEST(RunEngine, ChildCommandLinesPerEngine) {
  struct Case {
    Strings args;
    std::string program;
    Strings argv;
    std::string stdin_text;
  };
  const std::vector<Case> cases = {
      {{"run", "claude", "  spaced  "}, "claude", {"-p", "--tools", "", "--strict-mcp-config"},
       "  spaced  "},
      {{"run", "hello"}, "ollama",
       {"launch", "claude", "--model", "glm-5.2:cloud", "--", "-p", "--tools", "",
        "--strict-mcp-config"},
       "hello"},
      {{"run", "claude", "--engine", "gemini", "hi"}, "agy", {"-p", "hi", "--sandbox"}, ""},
      {{"run", "gemini", "--tools", "rw", "--model", "g2", "q"}, "agy",
       {"-p", "q", "--dangerously-skip-permissions", "--model", "g2"}, ""},
      {{"run", "ollama-cloud", "--model", "glm-5.3", "q"}, "ollama",
       {"launch", "claude", "--model", "glm-5.3:cloud", "--", "-p", "--tools", "",
        "--strict-mcp-config"},
       "q"},
      {{"run", "Z.AI", "--tools", "ro", "q"}, "run-glm",
       {"-p", "--tools", "Read,Grep,Glob", "--allowedTools", "Read,Grep,Glob",
        "--strict-mcp-config"},
       "q"},
      {{"run", "local", "q"}, "ollama", {"run", "--hidethinking", "gemma4:12b", "--", "q"}, ""},
      // A prompt that looks like options stays the prompt.
      {{"run", "local", "- brief"}, "ollama",
       {"run", "--hidethinking", "gemma4:12b", "--", "- brief"}, ""},
      {{"run", "kiln", "--tools", "yolo", "--model", "m", "q"}, "kiln-agent",
       {"--model", "m", "--tools", "yolo"}, "q"},
      {{"run", "claude", "--tools", "yolo", "q"}, "claude",
       {"-p", "--dangerously-skip-permissions"}, "q"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    sb.stub(c.program, "echo ok");
    auto r = sb.run(c.args);
    EXPECT_EQ(r.code, 0) << c.args[1] << ": " << r.err;
    EXPECT_EQ(sb.argv_of(c.program), c.argv) << c.args[1];
    EXPECT_EQ(sb.stdin_of(c.program), c.stdin_text) << c.args[1];
  }
}

TEST(RunEngine, ModelOverrideShowsBareNameButChildGetsCloudTag) {
  Sandbox sb;
  sb.stub("ollama", "echo 42");
  auto r = sb.run({"run", "glm", "--model", "glm-5.3", "--json", "q"});
  EXPECT_EQ(r.code, 0);
  // The catalogue's lane "glm" runs another program, hence the note first.
  EXPECT_EQ(lines(r.err).at(0),
            "note: 'glm' is also a registry lane (glm-5.2 on modelstudio-token-plan via "
            "run-qwen). This run uses the built-in engine (ollama). Say `--lane glm` for the "
            "registry's.");
  EXPECT_EQ(lines(r.err).at(1), "⇢ glm (ollama · glm-5.3) …");
  const auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["model"], "glm-5.3");
  EXPECT_EQ(sb.argv_of("ollama").at(3), "glm-5.3:cloud");
}

TEST(RunEngine, ScrubsKeysForClaudeAndKiln) {
  Sandbox sb;
  sb.set_env("ANTHROPIC_API_KEY", "sk-secret");
  sb.set_env("AI_PROVIDER", "p");
  sb.set_env("KEEP_ME", "1");
  sb.stub("claude", "echo ok");
  sb.stub("kiln-agent", "echo ok");
  ASSERT_EQ(sb.run({"run", "claude", "q"}).code, 0);
  ASSERT_EQ(sb.run({"run", "kiln-agent", "q"}).code, 0);
  for (const auto* p : {"claude", "kiln-agent"}) {
    const auto env = sb.env_of(p);
    EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY")) << p;
    EXPECT_EQ(env.at("KEEP_ME"), "1") << p;
  }
  EXPECT_EQ(sb.env_of("claude").at("AI_PROVIDER"), "p");
  EXPECT_FALSE(sb.env_of("kiln-agent").contains("AI_PROVIDER"));
}

TEST(RunEngine, CwdIsPassedAndCheckedFirst) {
  Sandbox sb;
  sb.stub("claude", "echo ok");
  const std::string dir = sb.root() + "/work dir";
  sb.write_file(dir + "/f", "");
  ASSERT_EQ(sb.run({"run", "claude", "--cwd", dir, "q"}).code, 0);
  EXPECT_EQ(sb.cwd_of("claude"), dir);

  auto r = sb.run({"run", "claude", "--cwd", dir + "/f", "q"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "kestrel-agent: --cwd " + dir + "/f is not a directory\n");
}

TEST(RunEngine, ErrorsBeforeTheRun) {
  struct Case {
    Strings args;
    std::optional<std::string> input;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"run", "--engine", "NoSuch", "q"}, {},
       "kestrel-agent: unknown engine 'nosuch' — pick one of: glm, gemini, claude, zai, local, "
       "kiln-agent\n"},
      {{"run", "claude", "--tools", "Read-Only", "q"}, {},
       "kestrel-agent: unknown --tools mode 'read-only' — pick one of: none, ro, rw, yolo\n"},
      {{"run", "claude", "--json"}, std::string(" \n\t"),
       "kestrel-agent: empty prompt — pass it as an argument or pipe it on stdin\n"},
      {{"run", "claude", ""}, {},
       "kestrel-agent: empty prompt — pass it as an argument or pipe it on stdin\n"},
      {{"run", "claude", "-"}, std::string("caf\xe9"),
       "kestrel-agent: reading the prompt from stdin: stream did not contain valid UTF-8\n"},
      {{"run", "local", "--tools", "ro", "q"}, {},
       "note: 'local' is also a registry lane (gemma4:12b on ollama-local via kiln-agent). This "
       "run uses the built-in engine (ollama). Say `--lane local` for the registry's.\n"
       "kestrel-agent: local ollama models are text-only (no tools) — use `--engine glm` for a "
       "tool-using run\n"},
      {{"run", "gemini", "q"}, {},
       "kestrel-agent: engine 'gemini' needs `agy` which isn't installed — `kestrel agent list` "
       "shows the lanes\n"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    sb.stub("claude", "echo ok");
    auto r = sb.run(c.args, c.input);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(sb.ran("claude")) << c.err;
  }
}

TEST(RunEngine, FailuresAreReportedWithStatus1) {
  Sandbox sb;
  sb.stub("claude", "echo '  nope  '; exit 4");
  auto r = sb.run({"run", "claude", "q"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lines(r.err).back(), "kestrel-agent: claude failed: nope");

  r = sb.run({"run", "claude", "--json", "q"});
  EXPECT_EQ(r.code, 1);
  const auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["code"], 4);
  EXPECT_EQ(j["output"], "  nope");
}

TEST(RunEngine, JsonObjectHasTheDocumentedKeysInOrder) {
  Sandbox sb;
  sb.stub("claude", "printf 'line \"1\"\\nünï\\n\\n'; echo warn >&2");
  auto r = sb.run({"run", "claude", "--json", "q"});
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(lines(r.out).size(), 1u);
  const auto j = nlohmann::ordered_json::parse(r.out);
  Strings keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Strings{"ok", "engine", "model", "program", "output", "stderr", "code",
                           "duration_ms", "timed_out"}));
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["engine"], "claude");
  EXPECT_EQ(j["model"], "");
  EXPECT_EQ(j["program"], sb.bin() + "/claude");
  EXPECT_EQ(j["output"], "line \"1\"\nünï");
  EXPECT_EQ(j["stderr"], "warn");
  EXPECT_NE(r.out.find("ünï"), std::string::npos) << "non-ASCII must stay UTF-8";
  EXPECT_EQ(lines(r.err).size(), 1u) << "no trailer line in JSON mode";
}

TEST(RunEngine, EmptySuccessfulOutputIsOneEmptyLine) {
  Sandbox sb;
  sb.stub("claude", "true");
  auto r = sb.run({"run", "claude", "q"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "\n");
}

TEST(RunEngine, ProgramInUserBinIsPreferredWhenExecutable) {
  Sandbox sb;
  sb.stub("claude", "echo from-path");
  // Not executable: not a program, so the one on PATH runs.
  sb.write_file(sb.home() + "/.local/bin/claude", "#!/bin/sh\necho from-home\n", 0644);
  auto r = sb.run({"run", "claude", "--json", "q"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["program"], sb.bin() + "/claude");
  EXPECT_EQ(j["output"], "from-path");

  sb.write_file(sb.home() + "/.local/bin/claude", "#!/bin/sh\necho from-home\n", 0755);
  r = sb.run({"run", "claude", "--json", "q"});
  ASSERT_EQ(r.code, 0) << r.err;
  j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["program"], sb.home() + "/.local/bin/claude");
  EXPECT_EQ(j["output"], "from-home");
}

TEST(RunEngine, DeadlineEndsTheRun) {
  Sandbox sb;
  sb.stub("claude", "echo partial; sleep 30");
  auto r = sb.run({"run", "claude", "--timeout", "+1", "q"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(lines(r.err).back(),
            "kestrel-agent: claude failed: `" + sb.bin() +
                "/claude` exceeded its 1s deadline and was terminated");

  r = sb.run({"run", "claude", "--timeout", "1s", "--json", "q"});
  EXPECT_EQ(r.code, 1);
  const auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["timed_out"], true);
  EXPECT_EQ(j["code"], 124);
  EXPECT_EQ(j["output"], "");
}

}  // namespace
}  // namespace e2e
