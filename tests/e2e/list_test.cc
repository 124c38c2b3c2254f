// `list` / `engines`: markers, padding, JSON key order, and how a registry
// file changes what is listed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sandbox.h"

namespace e2e {
namespace {

using Strings = std::vector<std::string>;
using nlohmann::ordered_json;

struct Fleet : Sandbox {
  explicit Fleet(const std::string& registry_json = "") {
    write_file(home() + "/.kestrel/config/.keep", "");
    if (!registry_json.empty()) {
      write_file(home() + "/.kestrel/config/registry.json", registry_json);
    }
  }
};

const ordered_json* find_lane(const ordered_json& doc, const std::string& name) {
  for (const auto& l : doc["lanes"]) {
    if (l["lane"] == name) return &l;
  }
  return nullptr;
}

// The table row of a lane: two spaces, a three-byte marker, a space, then
// the name padded to 12.
std::string lane_row(const std::string& table, const std::string& lane) {
  std::string padded = lane;
  padded.resize(12, ' ');
  for (const auto& line : lines(table)) {
    if (line.size() > 6 && line.compare(6, padded.size() + 1, padded + ' ') == 0) return line;
  }
  return "";
}

TEST(List, CatalogueAloneWithNothingInstalled) {
  Fleet sb;
  auto r = sb.run({"list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  const auto out = lines(r.out);
  ASSERT_EQ(out.size(), 1u + 13u + 2u + 6u + 2u) << r.out;
  EXPECT_EQ(out[0], "registry lanes — `kestrel agent run --lane <name>`");
  EXPECT_EQ(out[1], "  ○ glm          glm-5.2                modelstudio-token-plan via qwen-code");
  for (int i = 1; i <= 13; ++i) {
    const bool direct = i == 5;  // glm-5.3, whose harness has no process
    EXPECT_TRUE(out[i].starts_with(direct ? "  ◐ " : "  ○ ")) << out[i];
  }
  // The ◐ row says why it cannot start, in the words `run --lane` would use.
  EXPECT_EQ(out[5], "  ◐ glm-5.3      ZHIPU/GLM-5.3          dashscope-credits via none — "
                    "that lane has no harness process");
  EXPECT_EQ(out[14], "");
  EXPECT_EQ(out[15], "built-in engines — `kestrel agent run <name>`");
  EXPECT_EQ(out[16],
            "  ○ glm     [glm-5.2:cloud] — Claude Code on a GLM model of your Ollama cloud plan, "
            "started by `ollama launch` — uses tools (the default)");
  EXPECT_EQ(out[17],
            "  ○ gemini  — Google's agent CLI, on your own Google login — a second agent with "
            "other blind spots");
  EXPECT_EQ(out[20],
            "  ○ local   [gemma4:12b] — a model on this machine's Ollama: text in, text out, no tools");
  EXPECT_TRUE(out[21].starts_with("  ○ kiln-agent — the fleet's own agent loop")) << out[21];
  EXPECT_EQ(out[22], "");
  EXPECT_EQ(out[23], "● ready to run   ◐ installed, but cannot start yet (the reason follows)   "
                     "○ its program is not installed");

  EXPECT_EQ(sb.run({"engines"}).out, r.out);
  EXPECT_EQ(sb.run({"list", "--bogus", "x"}).out, r.out);
}

TEST(List, JsonFormKeysAndTheDirectApiLane) {
  Fleet sb;
  auto r = sb.run({"list", "--json"});
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(lines(r.out).size(), 1u);
  EXPECT_EQ(sb.run({"list", "--json", "extra", "words"}).out, r.out);
  const auto doc = ordered_json::parse(r.out);
  ASSERT_EQ(doc["lanes"].size(), 13u);
  ASSERT_EQ(doc["engines"].size(), 6u);
  Strings keys;
  for (const auto& [k, v] : doc["lanes"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (Strings{"lane", "model", "route", "harness", "program", "installed",
                           "spawnable", "character"}));
  keys.clear();
  for (const auto& [k, v] : doc["engines"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (Strings{"engine", "available", "program", "default_model", "character"}));

  const auto* direct = find_lane(doc, "glm-5.3");
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ((*direct)["installed"], true);
  EXPECT_EQ((*direct)["spawnable"], false);
  EXPECT_EQ((*direct)["program"], "");
  EXPECT_EQ((*direct)["character"], "DashScope marketplace (Catalyst credits)");
  EXPECT_EQ(doc["engines"][5]["engine"], "kiln-agent");
  EXPECT_EQ(doc["engines"][0]["default_model"], "glm-5.2:cloud");
  EXPECT_NE(r.out.find("Claude Code on a GLM model of your Ollama cloud plan, started by"),
            std::string::npos)
      << "non-ASCII stays UTF-8";
}

TEST(List, MarkersFollowInstallationAndLanePlanning) {
  Fleet sb;
  sb.stub("run-qwen");     // glm: installed, but qwen-code is not driven in print mode
  sb.stub("run-glm-cc");   // zai: judged by its launcher, planned by its harness (claude)
  sb.stub("ollama");       // glm and local engines
  sb.set_env("ZAI_API_KEY", "k");
  auto r = sb.run({"list"});
  const auto out = lines(r.out);
  EXPECT_TRUE(out[1].starts_with("  ◐ glm ")) << out[1];
  EXPECT_TRUE(out[4].starts_with("  ● zai ")) << out[4];
  EXPECT_TRUE(out[16].starts_with("  ● glm ")) << out[16];
  EXPECT_TRUE(out[20].starts_with("  ● local ")) << out[20];
  EXPECT_TRUE(out[17].starts_with("  ○ gemini ")) << out[17];
}

// ● means `run --lane` would start the lane now: an installed lane whose
// route lacks its key, or has only the catalogue's placeholder origin, is
// ◐ with the reason, and the run refuses it with that same reason.
TEST(List, ReadyOnlyWhenTheLaneCanStartNow) {
  struct Case {
    const char* what;
    const char* lane;
    const char* program;
    std::vector<std::pair<std::string, std::string>> env;
    const char* reason;  // "" when the lane is ready
  };
  const std::vector<Case> cases = {
      {"key unset", "glm-53", "kiln-agent", {},
       "route 'ollama-cloud' needs $OLLAMA_API_KEY, which is not set"},
      {"key blank", "glm-53", "kiln-agent", {{"OLLAMA_API_KEY", "  "}},
       "route 'ollama-cloud' needs $OLLAMA_API_KEY, which is not set"},
      {"key set", "glm-53", "kiln-agent", {{"OLLAMA_API_KEY", "k"}}, ""},
      {"placeholder origin", "nemo", "run-nemo", {{"CF_AIG_TOKEN", "k"}},
       "route 'cf-nemo-proxy' has only the catalogue's placeholder origin "
       "https://nemo-proxy.invalid"},
      {"no key needed", "local", "kiln-agent", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fleet sb;
    sb.stub(c.program, "echo answered");
    for (const auto& [name, value] : c.env) sb.set_env(name, value);
    const std::string row = lane_row(sb.run({"list"}).out, c.lane);
    ASSERT_FALSE(row.empty());
    auto run = sb.run({"run", "--lane", c.lane, "hello"});
    if (*c.reason == '\0') {
      EXPECT_TRUE(row.starts_with("  ● ")) << row;
      EXPECT_EQ(row.find(" — "), std::string::npos) << row;
      EXPECT_EQ(run.code, 0) << run.err;
    } else {
      EXPECT_TRUE(row.starts_with("  ◐ ")) << row;
      EXPECT_TRUE(row.ends_with(std::string(" — ") + c.reason)) << row;
      EXPECT_EQ(run.code, 2);
      EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    }
    // The JSON keeps its meaning: planning accepts every one of these.
    const auto doc = ordered_json::parse(sb.run({"list", "--json"}).out);
    const auto* lane = find_lane(doc, c.lane);
    ASSERT_NE(lane, nullptr);
    EXPECT_EQ((*lane)["installed"], true);
    EXPECT_EQ((*lane)["spawnable"], true);
  }
}

TEST(List, RegistryFileReplacesAddsAndDropsLanes) {
  Fleet sb(R"({"lanes": [
    {"name": "claude", "model": "sonnet", "route": "claude-max", "harness": "claude-native"},
    {"name": "mine", "model": "", "route": "anthropic", "harness": "claude-code"},
    {"name": "broken", "model": "x", "route": "no-such-route", "harness": "claude-code"},
    {"name": "agy", "model": "", "route": "claude-max", "harness": "claude-native"}]})");
  auto r = sb.run({"list"});
  const auto out = lines(r.out);
  ASSERT_EQ(out.size(), 1u + 15u + 2u + 6u + 2u) << r.out;
  EXPECT_EQ(out[8], "  ○ claude       sonnet                 claude-max via claude-native");
  EXPECT_EQ(out[14], "  ○ mine                                anthropic via claude-code");
  // "agy" is an alias of the earlier lane "gemini": the text keeps the
  // record's name, the JSON reports the lane it resolves to.
  EXPECT_EQ(out[15], "  ○ agy                                 antigravity-native via agy");

  const auto doc = ordered_json::parse(sb.run({"list", "--json"}).out);
  ASSERT_EQ(doc["lanes"].size(), 15u);
  EXPECT_EQ(doc["lanes"][13]["lane"], "mine");
  EXPECT_EQ(doc["lanes"][13]["character"], "Anthropic API (per-token)");
  EXPECT_EQ(doc["lanes"][14]["lane"], "gemini");
  EXPECT_EQ(find_lane(doc, "broken"), nullptr);
}

TEST(List, EmptyRegistryFileChangesNothing) {
  Fleet plain;
  Fleet empty("{}");
  EXPECT_EQ(empty.run({"list"}).out, plain.run({"list"}).out);
  EXPECT_EQ(empty.run({"list", "--json"}).out, plain.run({"list", "--json"}).out);
}

TEST(List, OddCharactersSurviveBothForms) {
  Fleet sb(R"({"lanes": [{"name": "ünï \"q\"\n2", "model": "m\t\"x\"", "route": "anthropic",
      "harness": "claude-code"}]})");
  auto r = sb.run({"list"});
  // The table shows control characters escaped and pads by what it shows;
  // the JSON form keeps the text.
  EXPECT_NE(r.out.find("  ○ ünï \"q\"\\u{a}2 m\\u{9}\"x\"" + std::string(14, ' ') +
                       "anthropic via claude-code\n"),
            std::string::npos)
      << r.out;
  const auto doc = ordered_json::parse(sb.run({"list", "--json"}).out);
  EXPECT_EQ(doc["lanes"][13]["lane"], "ünï \"q\"\n2");
  EXPECT_EQ(doc["lanes"][13]["model"], "m\t\"x\"");
}

}  // namespace
}  // namespace e2e
