/*
 * Checks parse_registry on registry texts it must refuse and on texts it must accept. Each refused
 * case pairs a text with the exact message expected: a serde-style wording, then "at line L column
 * C", where the column is the number of characters on that line up to the reported position. The
 * suites group these cases by cause: missing or repeated keys, wrong types and enum variants,
 * 32-bit limits, the array form of records, JSON syntax, which of two problems wins, and values
 * the reader ignores. The plain tests after them cover accepted files: empty registries, unknown
 * keys, defaults, array-form records, a round trip through write_registry and the nesting bound.
 */
#include <gtest/gtest.h>

#include <string>

#include "builtin.h"
#include "registry.h"

namespace registry {
namespace {

// A route with every required key, for files that need one to get further.
constexpr const char* kRoute =
    R"({"name":"r","dialect":"native","base_url":"","billing":"plan")";

// One refused file: the registry text and the whole error string parse_registry must return for
// it, position included.
struct BadFile {
  const char* text;
  const char* error;
};

// Each INSTANTIATE_TEST_SUITE_P below feeds this fixture its own list of BadFile cases under its
// own prefix.
class BadRegistryFile : public ::testing::TestWithParam<BadFile> {};

// The whole message is compared, so a change to either the wording or the line and column
// arithmetic fails every case it touches.
TEST_P(BadRegistryFile, FailsWithReaderMessageAndPosition) {
  const auto parsed = parse_registry(GetParam().text);
  // ASSERT rather than EXPECT, so that error() is never read from a parse that succeeded.
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, BadRegistryFile,
    ::testing::Values(
        // Missing keys are reported where their object ends.
        BadFile{"{\"routes\": [\n  {\"name\": \"x\", \"base_url\": \"\", \"billing\": \"plan\"}\n]}",
                "missing field `dialect` at line 2 column 50"},
        BadFile{R"({"lanes":[{"name":"l","model":"m","route":"r"}]})",
                "missing field `harness` at line 1 column 46"},
        BadFile{R"({"harnesses":[{"dialect":"native"}]})", "missing field `name` at line 1 column 34"},
        BadFile{R"({"routes":[{"name":"r","dialect":"native","base_url":"","billing":"plan",)"
                R"("models":[{"context_window":5}]}]})",
                "missing field `id` at line 1 column 103"},
        // A repeated key is reported just after its second occurrence.
        BadFile{R"({"routes":[{"name":"x","name":"y"}]})", "duplicate field `name` at line 1 column 29"},
        BadFile{R"({"lanes":[],"lanes":[]})", "duplicate field `lanes` at line 1 column 19"},
        BadFile{R"({"harnesses":[{"name":"h","dialect":"native","env":{"A":"1","A":"2"}}]})",
                "duplicate field `A` at line 1 column 63"}));

// A wrong scalar is reported just past its last character: `{"routes":[{"name":` is 19 characters,
// so `5` gives column 20 and `12` gives 21, with the space after it not counted. A container where
// a scalar or a sequence belongs is reported at its opening bracket, as the `["a"]` case at 20 and
// the `{}` case at 11 show. A top-level string is checked against struct Registry.
INSTANTIATE_TEST_SUITE_P(
    Values, BadRegistryFile,
    ::testing::Values(
        BadFile{R"({"routes":[{"name":"x","dialect":"anthropic","base_url":"","billing":"free"}]})",
                "unknown variant `free`, expected one of `plan`, `tokens`, `local` at line 1 "
                "column 75"},
        BadFile{R"({"harnesses":[{"name":"h","dialect":"openai"}]})",
                "unknown variant `openai`, expected one of `anthropic`, `open-ai-chat`, "
                "`open-ai-responses`, `vertex`, `cloudflare`, `native` at line 1 column 44"},
        BadFile{R"({"routes":[{"name":"r","dialect":"native","base_url":"","billing":"plan",)"
                R"("models":[{"id":"m","thinking":"always"}]}]})",
                "unknown variant `always`, expected one of `unknown`, `never`, `optional`, "
                "`mandatory` at line 1 column 112"},
        BadFile{R"({"routes":[{"name":null}]})", "invalid type: null, expected a string at line 1 column 23"},
        BadFile{R"({"routes":[{"label":null}]})", "invalid type: null, expected a string at line 1 column 24"},
        BadFile{R"({"routes":[{"name":5}]})", "invalid type: integer `5`, expected a string at line 1 column 20"},
        BadFile{R"({"routes":[{"name":["a"]}]})", "invalid type: sequence, expected a string at line 1 column 20"},
        BadFile{R"({"routes":[{"name":12 }]})", "invalid type: integer `12`, expected a string at line 1 column 21"},
        BadFile{R"({"routes":[{"name":-12)", "invalid type: integer `-12`, expected a string at line 1 column 22"},
        BadFile{R"({"routes":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
        BadFile{R"({"routes":[null]})", "invalid type: null, expected struct Route at line 1 column 15"},
        BadFile{R"({"harnesses":[{"name":"h","dialect":"native","pins_route":"yes"}]})",
                "invalid type: string \"yes\", expected a boolean at line 1 column 63"},
        BadFile{R"({"harnesses":[{"name":"h","dialect":"native","env":{"A":1}}]})",
                "invalid type: integer `1`, expected a string at line 1 column 57"},
        BadFile{R"({"harnesses":[{"name":"h","dialect":7}]})",
                "invalid type: integer `7`, expected enum Dialect at line 1 column 37"},
        BadFile{"\"\\u001b[2J\"",
                "invalid type: string \"\\u{1b}[2J\", expected struct Registry at line 1 column 11"}));

// Window and output limits must be whole numbers that fit in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Limits, BadRegistryFile,
    ::testing::Values(
        BadFile{R"({"routes":[{"name":"r","dialect":"native","base_url":"","billing":"plan",)"
                R"("models":[{"id":"m","context_window":-1}]}]})",
                "invalid value: integer `-1`, expected u32 at line 1 column 112"},
        BadFile{R"({"routes":[{"name":"r","dialect":"native","base_url":"","billing":"plan",)"
                R"("models":[{"id":"m","max_output":4294967296}]}]})",
                "invalid value: integer `4294967296`, expected u32 at line 1 column 116"},
        BadFile{R"({"routes":[{"name":"r","dialect":"native","base_url":"","billing":"plan",)"
                R"("models":[{"id":"m","context_window":1.5}]}]})",
                "invalid type: floating point `1.5`, expected u32 at line 1 column 113"},
        BadFile{R"({"routes":[{"name":"r","dialect":"native","base_url":"","billing":"plan",)"
                R"("models":[{"id":"m","price_in":"cheap"}]}]})",
                "invalid type: string \"cheap\", expected f64 at line 1 column 111"}));

// A record may be written as an array of its field values, where some trailing fields may be left
// off. A count outside what is allowed is reported with the struct's full field count: Route 7,
// Harness 9, Model 7 and Registry 3. The position is the record's closing bracket:
// `["x","l","anthropic"]` ends at character 32.
INSTANTIATE_TEST_SUITE_P(
    ArrayForm, BadRegistryFile,
    ::testing::Values(
        BadFile{R"({"routes":[["x","l","anthropic"]]})",
                "invalid length 3, expected struct Route with 7 elements at line 1 column 32"},
        // env_key may be left off, but billing after it may not.
        BadFile{R"({"routes":[["x","l","anthropic","",""]]})",
                "invalid length 5, expected struct Route with 7 elements at line 1 column 38"},
        BadFile{R"({"lanes":[["n"]]})", "invalid length 2, expected struct Lane with 8 elements at line 1 column 15"},
        BadFile{R"({"harnesses":[[]]})", "invalid length 0, expected struct Harness with 9 elements at line 1 column 16"},
        BadFile{R"({"routes":[["r","","native","","","plan",[[]]]]})",
                "invalid length 0, expected struct Model with 7 elements at line 1 column 44"},
        BadFile{"[[],[],[],[]]", "invalid length 4, expected struct Registry with 3 elements at line 1 column 13"}));

INSTANTIATE_TEST_SUITE_P(
    Syntax, BadRegistryFile,
    ::testing::Values(
        BadFile{"", "EOF while parsing a value at line 1 column 0"},
        BadFile{"{", "EOF while parsing an object at line 1 column 1"},
        BadFile{"{\"routes\": [\n", "EOF while parsing a value at line 2 column 0"},
        BadFile{"{\"routes\": [] ", "EOF while parsing an object at line 1 column 14"},
        BadFile{"{\"lanes\": [{\"name\": \"x\"", "EOF while parsing an object at line 1 column 23"},
        BadFile{"{\"note\": [1", "EOF while parsing a list at line 1 column 11"},
        BadFile{"{\"a\": \"open", "EOF while parsing a string at line 1 column 11"},
        BadFile{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        BadFile{"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
        BadFile{"{\"note\": [[] []]}", "expected `,` or `]` at line 1 column 14"},
        BadFile{"{1: 2}", "key must be a string at line 1 column 2"},
        BadFile{"{\"a\": tru}", "expected value at line 1 column 10"},
        BadFile{"{\"a\": 01}", "expected `,` or `}` at line 1 column 7"},
        BadFile{"{\"a\": 1e400}", "number out of range at line 1 column 11"},
        BadFile{"{\"a\": \"x\ty\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        BadFile{"{} x", "trailing characters at line 1 column 4"},
        BadFile{"{}\n\n  {}", "trailing characters at line 3 column 3"},
        // Columns count characters, not bytes.
        BadFile{"{\"a\": \"été\" \"b\"}", "expected `,` or `}` at line 1 column 13"}));

// A problem before the point where the text stops making sense is the one
// reported, as a reader that decodes while it reads would see it.
INSTANTIATE_TEST_SUITE_P(
    FirstProblemWins, BadRegistryFile,
    ::testing::Values(
        BadFile{R"({"routes":[{"name":5,"dialect":tru)",
                "invalid type: integer `5`, expected a string at line 1 column 20"},
        BadFile{R"({"routes":[{"name":"x","name":"y",)", "duplicate field `name` at line 1 column 29"},
        BadFile{R"({"routes":[{"name":"x"},)", "missing field `dialect` at line 1 column 23"},
        BadFile{R"({"routes":[{"name":"x","dialect":"vertex","base_url":"","billing":"plan"},)",
                "EOF while parsing a value at line 1 column 74"},
        BadFile{R"({"comment":[1,2,)", "EOF while parsing a value at line 1 column 16"}));

// Values the reader ignores are not kept, but they are still read: their
// syntax errors, nesting and array lengths are reported as before.
INSTANTIATE_TEST_SUITE_P(
    IgnoredValues, BadRegistryFile,
    ::testing::Values(
        BadFile{R"({"x": [1, 2, {"a": }], "lanes": 5})", "expected value at line 1 column 20"},
        BadFile{R"({"lanes": 5, "x": [1, {]})",
                "invalid type: integer `5`, expected a sequence at line 1 column 11"},
        BadFile{R"({"routes": [["r","l","native","","","plan",[],{"junk":[1,2]},3]]})",
                "invalid length 9, expected struct Route with 7 elements at line 1 column 63"},
        BadFile{R"({"routes": [["r","l","native","","","plan",[],{"junk":[1,2}]]})",
                "expected `,` or `]` at line 1 column 59"},
        BadFile{R"({"lanes":[{"name":{"a":[1,2,}}]})",
                "invalid type: map, expected a string at line 1 column 19"},
        BadFile{R"({"x": {"lanes": 3}} x)", "trailing characters at line 1 column 21"},
        BadFile{R"({"x":{},"lanes":[],"lanes":[]})", "duplicate field `lanes` at line 1 column 26"},
        BadFile{R"({"lanes":[], "x": )", "EOF while parsing a value at line 1 column 18"},
        BadFile{R"({"harnesses":[{"name":"h","dialect":"native","env":{"A":[1,2]}}]})",
                "invalid type: sequence, expected a string at line 1 column 57"},
        BadFile{R"({"x":"\q"})", "invalid escape at line 1 column 8"},
        BadFile{R"({"lanes":[{"name":"l","model":"m","route":"r","harness":"h","x":[{"y":1e999}]}]})",
                "number out of range at line 1 column 75"}));

// `[]` is accepted as an empty registry even though the ArrayForm suite refuses a four-item array
// at the top level.
TEST(RegistryFormat, EmptyObjectAndEmptyArrayAreEmptyRegistries) {
  for (const char* text : {"{}", "[]", " \n{ }\n\n"}) {
    const auto parsed = parse_registry(text);
    // Streaming the text names which of the three inputs failed.
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_TRUE(parsed->routes.empty() && parsed->harnesses.empty() && parsed->lanes.empty());
  }
}

TEST(RegistryFormat, UnknownKeysAreIgnoredAtEveryLevel) {
  // The repeated `//` key is accepted because only known keys are checked for repeats, unlike
  // `lanes` in the Fields suite. The nested `note` value is skipped whole, and the keys after it
  // are still read.
  const auto parsed = parse_registry(R"({
    "//": "hand-kept", "//": "twice is fine for keys we ignore",
    "routes": [{"name": "r", "note": {"deep": [1, {"x": null}]}, "dialect": "vertex",
                "base_url": "https://x", "billing": "tokens",
                "models": [{"id": "m", "vendor": "acme"}]}],
    "lanes": [{"name": "l", "model": "m", "route": "r", "harness": "h", "owner": "ops"}]
  })");
  // gtest evaluates the streamed error() only when the assertion fails, which is exactly when
  // there is an error to show.
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->routes.size(), 1u);
  EXPECT_EQ(parsed->routes[0].dialect, Dialect::Vertex);
  EXPECT_EQ(parsed->routes[0].models[0].id, "m");
  EXPECT_EQ(parsed->lanes[0].harness, "h");
}

// The model sets `context_window` to null and gives `price_in` as an integer. The harness and the
// lane carry only their required keys, so every other field must equal its default-constructed
// value.
TEST(RegistryFormat, MinimalRecordsTakeTheirDefaults) {
  const auto parsed = parse_registry(std::string(R"({"routes":[)") + kRoute +
                                     R"(,"models":[{"id":"m","context_window":null,"price_in":2}]}],
      "harnesses":[{"name":"h","dialect":"anthropic"}],
      "lanes":[{"name":"l","model":"","route":"r","harness":"h"}]})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const Route& route = parsed->routes.at(0);
  EXPECT_EQ(route.label, "");
  EXPECT_EQ(route.env_key, "");
  const Model& model = route.models.at(0);
  // An explicit null reads the same as leaving the key off.
  EXPECT_FALSE(model.context_window.has_value());
  EXPECT_FALSE(model.max_output.has_value());
  // The integer literal 2 is accepted for a floating-point field and compares equal to 2.0.
  EXPECT_EQ(model.price_in, 2.0);
  EXPECT_EQ(model.thinking, Thinking::Unknown);
  const Harness& harness = parsed->harnesses.at(0);
  Harness expected_harness;
  expected_harness.name = "h";
  expected_harness.dialect = Dialect::Anthropic;
  // Comparing with a default-constructed Harness checks every optional field at once.
  EXPECT_EQ(harness, expected_harness);
  Lane expected_lane;
  expected_lane.name = "l";
  expected_lane.route = "r";
  expected_lane.harness = "h";
  // The lane's `model` is the empty string, so it equals the default and the whole Lane can be
  // compared.
  EXPECT_EQ(parsed->lanes.at(0), expected_lane);
}

TEST(RegistryFormat, RecordsMayBeArraysOfFieldValues) {
  // The outer array is the registry's three lists by position: routes, harnesses, lanes. In the
  // first model, 100 is read as `context_window`, 0.5 as `price_in` and "mandatory" as `thinking`,
  // each by its place in the array.
  const auto parsed = parse_registry(R"([
    [["r", "R", "anthropic", "https://a", "KEY", "tokens",
      [["m", 100, null, 0.5, null, "mandatory", ["max"]], ["n"]]]],
    [["h", "", "prog", "open-ai-chat", true, ["r"], true, {"A": "{key}"}, ["--x"]]],
    [["l", "", "m", "r", "h", ["alias"], "why", "launch-it"]]
  ])");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const Route& r = parsed->routes.at(0);
  EXPECT_EQ(r.env_key, "KEY");
  EXPECT_EQ(r.billing, Billing::Tokens);
  ASSERT_EQ(r.models.size(), 2u);
  EXPECT_EQ(r.models[0].context_window, 100u);
  EXPECT_EQ(r.models[0].price_in, 0.5);
  EXPECT_EQ(r.models[0].thinking, Thinking::Mandatory);
  // A model written as `["n"]` has only its id; the rest of its fields must match what
  // builtin::model gives for the same id.
  EXPECT_EQ(r.models[1], builtin::model("n"));
  const Harness& h = parsed->harnesses.at(0);
  EXPECT_TRUE(h.pins_route && h.context_caching);
  EXPECT_EQ(h.env.at("A"), "{key}");
  EXPECT_EQ(h.args, std::vector<std::string>{"--x"});
  // `launch-it` is the eighth and last item of the lane array, so this also checks that a
  // full-length Lane is accepted.
  EXPECT_EQ(parsed->lanes.at(0).launcher, "launch-it");
}

// The built-in catalogue is written out and read back, and each of the three lists must come back
// equal.
TEST(RegistryFormat, CatalogueSurvivesWritingAndReadingBack) {
  Registry catalogue{builtin::routes(), builtin::harnesses(), builtin::lanes()};
  // 1.25 is exact in binary, so a non-default price can be compared for exact equality after it
  // goes through text.
  catalogue.routes[0].models[0].price_in = 1.25;
  const auto parsed = parse_registry(write_registry(catalogue));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->routes, catalogue.routes);
  EXPECT_EQ(parsed->harnesses, catalogue.harnesses);
  EXPECT_EQ(parsed->lanes, catalogue.lanes);
}

TEST(RegistryFormat, NestingIsBounded) {
  // The 200 brackets sit inside `x`, a key the reader ignores, so they are dropped; dropped
  // containers still count toward the depth limit.
  const std::string deep = R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  const auto parsed = parse_registry(deep);
  ASSERT_FALSE(parsed.has_value());
  // With kMaxDepth at 128, the outer object plus 127 dropped arrays fill the limit, so the 128th
  // `[` stops reading. That bracket's position is 5 + 128 = 133.
  EXPECT_EQ(parsed.error(), "recursion limit exceeded at line 1 column 133");
}

}  // namespace
}  // namespace registry
