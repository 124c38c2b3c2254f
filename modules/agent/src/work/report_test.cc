#include "work/report.h"

#include <gtest/gtest.h>

namespace work {
namespace {

using Json = nlohmann::ordered_json;
constexpr const char* kNoJson = "the engine printed no JSON result (ran with --json). Last output: ";

struct ParseCase {
  const char* what;
  std::string output;
  std::optional<std::string> text;   // the report's text, or nullopt for no report
  std::string error = "";            // the full error when there is no report
};

TEST(ParseReport, PicksTheLastObjectLine) {
  const ParseCase cases[] = {
      {"last object wins over earlier objects",
       "starting\n{\"text\":\"first\"}\n{\"progress\":1}\n{\"text\":\"last\"}\n", "last"},
      {"array, number, string and null lines after the report are skipped",
       "{\"text\":\"r\"}\n[1,2]\n42\n\"s\"\nnull\ntrue\n", "r"},
      {"CRLF line ends", "log\r\n{\"text\":\"crlf\"}\r\n", "crlf"},
      {"surrounding whitespace is trimmed", "  \t{\"text\":\"ws\"}  \u00a0\n", "ws"},
      {"no final newline", "x\n{\"text\":\"end\"}", "end"},
      {"trailing characters reject a line, so the earlier object is read",
       "{\"text\":\"earlier\"}\n{\"text\":\"late\"} extra\n", "earlier"},
      {"two objects on one line are not one value", "{\"text\":\"a\"}{\"text\":\"b\"}\n",
       std::nullopt, std::string(kNoJson) + "{\"text\":\"a\"}{\"text\":\"b\"}"},
      {"malformed JSON line is skipped", "{\"text\":\"ok\"}\n{\"text\": \n", "ok"},
      {"a NUL byte rejects the line, whatever comes before it",
       std::string("{\"text\":\"early\"}\n{\"text\":\"x\"}\0{}\n", 33), "early"},
      {"a byte-order mark is not part of a value",
       "{\"text\":\"early\"}\n\xEF\xBB\xBF{\"text\":\"x\"}\n", "early"},
      {"empty output", "", std::nullopt, kNoJson},
      {"blank output", " \n\r\n", std::nullopt, kNoJson},
      {"tail is trimmed", "  no json here \n\n", std::nullopt,
       std::string(kNoJson) + "no json here"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_report(c.output);
    if (c.text) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->text, *c.text);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ParseReport, TailIsTheLast400CharactersCountedAsCharacters) {
  // 1000 characters of two bytes each: the tail must not cut a character.
  std::string output;
  for (int i = 0; i < 500; ++i) output += "éa";
  std::string tail;
  for (int i = 0; i < 200; ++i) tail += "éa";
  auto r = parse_report(output);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::string(kNoJson) + tail);

  // The cut happens before trimming, so blanks at the cut are trimmed away.
  auto spaced = parse_report(std::string(600, 'x') + std::string(10, ' ') + std::string(390, 'y'));
  ASSERT_FALSE(spaced.has_value());
  EXPECT_EQ(spaced.error(), std::string(kNoJson) + std::string(390, 'y'));
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Values nested absurdly deep cannot be written back out without blowing
// the stack, so their lines count as unreadable.
TEST(ParseReport, LinesNestedTooDeepAreSkipped) {
  const std::string report = "{\"text\":\"kept\"}\n";
  auto deep = parse_report(report + "{\"text\":\"deep\",\"reason\":" + nested(200000) + "}\n");
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(deep->text, "kept");
  EXPECT_EQ(find_parked("{\"parked\":1}\n{\"parked\":" + nested(200000) + "}\n"), Json(1));

  auto at_limit = parse_report(report + "{\"errors\":" + nested(127) + "}\n");
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->errors, std::vector<std::string>{nested(126)});
  auto over = parse_report(report + "{\"errors\":" + nested(128) + "}\n");
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->text, "kept");

  // Brackets inside strings, escaped quotes included, are not nesting.
  const std::string brackets = std::string(300, '[') + "\\\"" + std::string(300, '{');
  auto quoted = parse_report("{\"text\":\"" + brackets + "\"}");
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(quoted->text, std::string(300, '[') + "\"" + std::string(300, '{'));
}

TEST(ParseReport, ReadsEveryMemberAndDefaultsWrongTypes) {
  auto full = parse_report(
      R"({"ok":true,"text":"done","model":"qwen3","session_id":"s-1",)"
      R"("actions":[{"tool":"bash","description":"ls","decision":"approved","reason":"safe"}],)"
      R"("errors":[],"refusal":"","error":"","verification":{"summary":"tests pass"},"x":1})");
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->ok);
  EXPECT_EQ(full->text, "done");
  EXPECT_EQ(full->model, "qwen3");
  EXPECT_EQ(full->session_id, "s-1");
  ASSERT_EQ(full->actions.size(), 1u);
  EXPECT_EQ(full->actions[0].tool, "bash");
  EXPECT_EQ(full->actions[0].description, "ls");
  EXPECT_EQ(full->actions[0].decision, "approved");
  EXPECT_EQ(full->actions[0].reason, "safe");
  EXPECT_EQ(full->verification_summary, "tests pass");
  EXPECT_TRUE(full->clean());

  auto wrong = parse_report(
      R"({"ok":"true","text":5,"model":null,"session_id":[],"actions":{},"errors":"e",)"
      R"("refusal":1,"error":false,"verification":"v"})");
  ASSERT_TRUE(wrong.has_value());
  EXPECT_FALSE(wrong->ok);
  EXPECT_EQ(wrong->text, "");
  EXPECT_EQ(wrong->model, "");
  EXPECT_EQ(wrong->session_id, "");
  EXPECT_TRUE(wrong->actions.empty());
  EXPECT_TRUE(wrong->errors.empty());
  EXPECT_EQ(wrong->refusal, "");
  EXPECT_EQ(wrong->error, "");
  EXPECT_EQ(wrong->verification_summary, "");

  auto one = parse_report(R"({"ok":1})");
  ASSERT_TRUE(one.has_value());
  EXPECT_FALSE(one->ok);
}

TEST(ParseReport, ActionsAndErrorsRenderAnyValue) {
  auto r = parse_report(
      R"({"actions":[5,{"tool":"","reason":{"b":[1,"é"],"a":null}},{"reason":null},)"
      R"({"tool":"t","reason":2.5}],"errors":[null,"x",3]})");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->actions.size(), 4u);
  EXPECT_EQ(r->actions[0].tool, "?");
  EXPECT_EQ(r->actions[0].description, "");
  EXPECT_EQ(r->actions[0].decision, "");
  EXPECT_EQ(r->actions[0].reason, "");
  EXPECT_EQ(r->actions[1].tool, "");  // present and empty stays empty
  EXPECT_EQ(r->actions[1].reason, R"({"b":[1,"é"],"a":null})");
  EXPECT_EQ(r->actions[2].tool, "?");
  EXPECT_EQ(r->actions[2].reason, "");
  EXPECT_EQ(r->actions[3].reason, "2.5");
  EXPECT_EQ(r->errors, (std::vector<std::string>{"", "x", "3"}));
  EXPECT_EQ(r->failure(), "; x; 3");
}

TEST(FindParked, LastLineWithParkedWins) {
  struct Case {
    const char* what;
    std::string output;
    std::optional<Json> want;
  };
  const Case cases[] = {
      {"last of two", "{\"parked\":{\"id\":1}}\n{\"parked\":{\"id\":2}}\n", Json{{"id", 2}}},
      {"an object without parked does not stop the search",
       "{\"parked\":\"early\"}\r\n{\"ok\":false}\n", Json("early")},
      {"null counts as present", "{\"parked\":null}\n", Json(nullptr)},
      {"indented line", "   {\"parked\":[1,2]}\n", Json::array({1, 2})},
      {"malformed and non-object lines are skipped", "{\"parked\":3}\n{\"parked\":\n[{\"parked\":1}]\n",
       Json(3)},
      {"trailing characters reject the line", "{\"parked\":1} x\n", std::nullopt},
      {"none", "hello\n{\"ok\":true}\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(find_parked(c.output), c.want);
  }
}

TEST(RenderScalar, StringsRawOthersCompact) {
  EXPECT_EQ(render_scalar(Json(nullptr)), "");
  EXPECT_EQ(render_scalar(Json("a \"q\" é")), "a \"q\" é");
  EXPECT_EQ(render_scalar(Json(true)), "true");
  EXPECT_EQ(render_scalar(Json(-7)), "-7");
  EXPECT_EQ(render_scalar(Json::parse(R"({"z":1,"a":[true,"é"]})")), R"({"z":1,"a":[true,"é"]})");
}

TEST(Truncate, CountsCharacters) {
  EXPECT_EQ(truncate("", 0), "");
  EXPECT_EQ(truncate("abc", 3), "abc");
  EXPECT_EQ(truncate("abcd", 3), "abc… [truncated]");
  EXPECT_EQ(truncate("ééé", 3), "ééé");
  EXPECT_EQ(truncate("éééé", 2), "éé… [truncated]");
}

TEST(ReportFailure, FirstApplicableRule) {
  Report r;
  EXPECT_EQ(r.failure(), "the engine reported failure without saying why");
  r.refusal = "too risky";
  EXPECT_EQ(r.failure(), "refused: too risky");
  r.errors = {"a", "b"};
  EXPECT_EQ(r.failure(), "a; b");
  r.error = " boom ";
  EXPECT_EQ(r.failure(), " boom ");
}

TEST(ReportClean, OkWithoutErrorsRefusalAllowed) {
  Report r;
  EXPECT_FALSE(r.clean());
  r.ok = true;
  r.refusal = "declined one step";
  EXPECT_TRUE(r.clean());
  r.errors = {""};
  EXPECT_FALSE(r.clean());
  r.errors.clear();
  r.error = "x";
  EXPECT_FALSE(r.clean());
}

Action action(std::string tool, std::string description, std::string decision,
              std::string reason = "") {
  return {std::move(tool), std::move(description), std::move(decision), std::move(reason)};
}

TEST(Evidence, BodyHeaderAndBullets) {
  Report r;
  r.text = "  Fixed the bug.\n";
  r.model = "qwen3";
  r.session_id = "s-9";
  r.verification_summary = " 12 tests pass";
  r.actions = {action("bash", "  cargo test ", "approved", " ran clean "),
               action("edit", "", "rejected", "  "), action("net", "curl x", "Rejected", "")};
  EXPECT_EQ(evidence(r),
            "Fixed the bug.\n\n"
            "— kiln-agent · 3 actions, 1 rejected · qwen3 · session s-9 —\n"
            "•  12 tests pass\n"
            "• bash: cargo test — approved (ran clean)\n"
            "• edit — rejected\n"
            "• net: curl x — Rejected");
}

TEST(Evidence, EmptyReportAndSingleAction) {
  Report blank;
  blank.text = " \n\t";
  EXPECT_EQ(evidence(blank),
            "(the engine closed the turn without a final message)\n\n— kiln-agent · 0 actions —");

  auto five = parse_report(R"({"ok":true,"text":"t","actions":[5]})");
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(evidence(*five), "t\n\n— kiln-agent · 1 action —\n• ? — ");
}

TEST(Evidence, LimitsCountCharacters) {
  Report r;
  r.text = std::string(4000, 'x');
  EXPECT_TRUE(evidence(r).starts_with(r.text + "\n\n—"));
  r.text = std::string(4001, 'x');
  EXPECT_TRUE(evidence(r).starts_with(std::string(4000, 'x') + "… [truncated]\n\n—"));

  Report limits;
  limits.text = "t";
  std::string summary;
  for (int i = 0; i < 301; ++i) summary += "é";
  limits.verification_summary = summary;
  limits.actions = {action("tool", std::string(161, 'd'), "ok", std::string(121, 'r'))};
  const std::string want_summary = summary.substr(0, 600) + "… [truncated]";
  EXPECT_EQ(evidence(limits), "t\n\n— kiln-agent · 1 action —\n• " + want_summary + "\n• tool: " +
                                  std::string(160, 'd') + "… [truncated] — ok (" +
                                  std::string(120, 'r') + "… [truncated])");
}

TEST(Evidence, ListsTwelveActionsThenCountsTheRest) {
  Report r;
  r.text = "t";
  for (int i = 0; i < 13; ++i) r.actions.push_back(action("t" + std::to_string(i), "", "ok"));
  const std::string e = evidence(r);
  EXPECT_NE(e.find("• t11 — ok\n• … 1 more"), std::string::npos) << e;
  EXPECT_EQ(e.find("t12"), std::string::npos);
  EXPECT_TRUE(e.ends_with("\n• … 1 more"));
  EXPECT_NE(e.find("— kiln-agent · 13 actions —"), std::string::npos);
}

}  // namespace
}  // namespace work
