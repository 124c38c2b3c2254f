// Lane names come from a registry file the whole fleet shares, and the
// user's own arguments are echoed in messages: on the terminal (standard
// error and the `list` table) both are shown with their control characters
// escaped, so that a name can neither retitle the window, clear the screen
// nor break a line. The JSON output and a run's answer keep them unchanged.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "raw_control.h"
#include "sandbox.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;

const std::string kTitled = "t\x1b]0;PWNED\x07x";  // sets the window title
const std::string kTitledShown = "t\\u{1b}]0;PWNED\\u{7}x";
const std::string kClearing = "m\x1b[2Jx";          // clears the screen
const std::string kClearingShown = "m\\u{1b}[2Jx";
const std::string kTwoLines = "n\nl";
const std::string kTwoLinesShown = "n\\u{a}l";
const std::string kCsiAlias = "al\xc2\x9b" "31m";     // CSI as one C1 character
const std::string kCsiAliasShown = "al\\u{9b}31m";

struct HostileRegistry {
  Sandbox sb;
  HostileRegistry() {
    // A route of the file's own serves every model, so each lane resolves.
    const Json registry = {
        {"routes",
         {{{"name", "lab"}, {"dialect", "open-ai-chat"}, {"base_url", "http://127.0.0.1:9/v1"},
           {"billing", "local"}}}},
        {"lanes",
         {{{"name", kTitled}, {"model", kClearing}, {"route", "lab"},
           {"harness", "kiln-agent"}},
          {{"name", kTwoLines}, {"aliases", {kCsiAlias}}, {"model", "qwen3.8-max"},
           {"route", "lab"}, {"harness", "kiln-agent"}}}}};
    sb.write_file(sb.home() + "/.kestrel/config/registry.json", registry.dump());
  }
};

TEST(HostileText, TheListTableShowsRegistryNamesEscapedAndTheJsonKeepsThem) {
  HostileRegistry w;
  const Result table = w.sb.run({"list"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_FALSE(has_raw_control(table.out)) << table.out;
  const std::vector<std::string> rows = lines(table.out);
  // Padding counts what is shown: the escaped model fills 22 columns.
  const std::string padded_model = kClearingShown + std::string(22 - kClearingShown.size(), ' ');
  EXPECT_NE(std::find(rows.begin(), rows.end(),
                      "  ○ " + kTitledShown + " " + padded_model +
                          " lab via kiln-agent"),
            rows.end())
      << table.out;
  EXPECT_NE(std::find(rows.begin(), rows.end(),
                      "  ○ " + kTwoLinesShown + std::string(12 - kTwoLinesShown.size(), ' ') +
                          " qwen3.8-max            lab via kiln-agent"),
            rows.end())
      << table.out;

  const Result json = w.sb.run({"list", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  const Json j = Json::parse(json.out);
  std::vector<std::string> names, models;
  for (const auto& lane : j["lanes"]) {
    names.push_back(lane["lane"]);
    models.push_back(lane["model"]);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), kTitled), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), kTwoLines), names.end());
  EXPECT_NE(std::find(models.begin(), models.end(), kClearing), models.end());
}

// Every message that echoes a registry name or what the user typed.
TEST(HostileText, LookupErrorsShowRegistryNamesAndTheUsersInputEscaped) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;  // parts of the last line of standard error
  };
  const std::vector<Case> cases = {
      {{"run", "--lane", "zz\x1b]0;PWNED\x07", "hi"},
       {"kestrel-agent: unknown lane 'zz\\u{1b}]0;PWNED\\u{7}'. Known lanes: ", kTitledShown,
        kTwoLinesShown}},
      {{"work", "g-1", "--lane", "zz\x1b[2J"},
       {"kestrel-agent: unknown lane 'zz\\u{1b}[2J'. Known lanes: ", kTitledShown}},
      {{"run", "--lane", kCsiAlias + "z", "hi"},
       {"kestrel-agent: unknown lane '" + kCsiAliasShown + "z'. Known lanes: "}},
      {{"run", "--engine", "zz\x1b[2J", "hi"}, {"kestrel-agent: unknown engine 'zz\\u{1b}[2j'"}},
      {{"run", "--cwd", "/no\x1b[2J", "hi"},
       {"kestrel-agent: --cwd /no\\u{1b}[2J is not a directory"}},
      {{"wor\x1b[2Jk"}, {"kestrel-agent: unknown verb 'wor\\u{1b}[2Jk'"}},
  };
  for (const Case& c : cases) {
    HostileRegistry w;
    const Result r = w.sb.run(c.args);
    const std::string label = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(r.code, 2) << label << ": " << r.err;
    EXPECT_FALSE(has_raw_control(r.err)) << label << ": " << r.err;
    ASSERT_TRUE(r.err.ends_with("\n")) << label << ": " << r.err;
    const std::vector<std::string> err_lines = lines(r.err);
    ASSERT_EQ(err_lines.size(), 1u) << label << ": " << r.err;
    for (const std::string& part : c.shown) {
      EXPECT_NE(err_lines[0].find(part), std::string::npos) << label << ": " << r.err;
    }
  }
}

// A run on a hostile lane: the header and the trailer show it escaped, the
// answer and the JSON object carry the names as they are.
TEST(HostileText, ARunShowsTheLaneEscapedAndAnswersUnchanged) {
  HostileRegistry w;
  w.sb.stub("kiln-agent", "printf 'bold \\033[1mdone'");
  const Result text = w.sb.run({"run", "--lane", kTitled, "--model", "x\x1b[2J", "hi"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "bold \x1b[1mdone\n");
  EXPECT_FALSE(has_raw_control(text.err)) << text.err;
  EXPECT_NE(text.err.find("⇢ " + kTitledShown + " (kiln-agent · "), std::string::npos)
      << text.err;
  EXPECT_NE(text.err.find("⇠ " + kTitledShown + " · "), std::string::npos) << text.err;

  const Result json = w.sb.run({"run", "--lane", kTitled, "hi", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  const Json j = Json::parse(json.out);
  EXPECT_EQ(j["engine"], kTitled);
  EXPECT_EQ(j["model"], kClearing);
  EXPECT_EQ(j["output"], "bold \x1b[1mdone");
  EXPECT_FALSE(has_raw_control(json.err)) << json.err;
}

}  // namespace
}  // namespace e2e
