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

TEST(List, CatalogueAloneWithNothingInstalled) {
  Fleet sb;
  auto r = sb.run({"list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  const auto out = lines(r.out);
  ASSERT_EQ(out.size(), 1u + 13u + 2u + 6u) << r.out;
  EXPECT_EQ(out[0], "registry lanes — `kestrel agent run --lane <name>`");
  EXPECT_EQ(out[1], "  ○ glm          glm-5.2                modelstudio-token-plan via qwen-code");
  for (int i = 1; i <= 13; ++i) {
    const bool direct = i == 5;  // glm-5.3, whose harness has no process
    EXPECT_TRUE(out[i].starts_with(direct ? "  ◐ " : "  ○ ")) << out[i];
  }
  EXPECT_EQ(out[14], "");
  EXPECT_EQ(out[15], "built-in engines — `kestrel agent run <name>` (legacy; the six)");
  EXPECT_EQ(out[16],
            "  ○ glm     [glm-5.2:cloud] — Claude Code harness on the idle Ollama cloud sub — "
            "fast, tool-capable (default)");
  EXPECT_EQ(out[17],
            "  ○ gemini  — Google's agent CLI — a second full agent with different blind spots");
  EXPECT_EQ(out[20], "  ○ local   [gemma4:12b] — local model, text in/text out, no tools — a "
                     "brain without hands");
  EXPECT_TRUE(out[21].starts_with("  ○ kiln-agent — the in-house hearth loop")) << out[21];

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
  EXPECT_NE(r.out.find("Claude Code harness on the idle Ollama cloud sub — fast"),
            std::string::npos)
      << "non-ASCII stays UTF-8";
}

TEST(List, MarkersFollowInstallationAndLanePlanning) {
  Fleet sb;
  sb.stub("run-qwen");     // glm: installed, but qwen-code is not driven in print mode
  sb.stub("run-glm-cc");   // zai: judged by its launcher, planned by its harness (claude)
  sb.stub("ollama");       // glm and local engines
  auto r = sb.run({"list"});
  const auto out = lines(r.out);
  EXPECT_TRUE(out[1].starts_with("  ◐ glm ")) << out[1];
  EXPECT_TRUE(out[4].starts_with("  ● zai ")) << out[4];
  EXPECT_TRUE(out[16].starts_with("  ● glm ")) << out[16];
  EXPECT_TRUE(out[20].starts_with("  ● local ")) << out[20];
  EXPECT_TRUE(out[17].starts_with("  ○ gemini ")) << out[17];
}

TEST(List, RegistryFileReplacesAddsAndDropsLanes) {
  Fleet sb(R"({"lanes": [
    {"name": "claude", "model": "sonnet", "route": "claude-max", "harness": "claude-native"},
    {"name": "mine", "model": "", "route": "anthropic", "harness": "claude-code"},
    {"name": "broken", "model": "x", "route": "no-such-route", "harness": "claude-code"},
    {"name": "agy", "model": "", "route": "claude-max", "harness": "claude-native"}]})");
  auto r = sb.run({"list"});
  const auto out = lines(r.out);
  ASSERT_EQ(out.size(), 1u + 15u + 2u + 6u) << r.out;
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
