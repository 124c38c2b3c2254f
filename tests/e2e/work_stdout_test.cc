// Standard output of `work --json` carries the values themselves: text
// from the ledger with only the JSON writer's escaping, and the directory
// as the user typed it. Standard error shows the same failure escaped
// once for the terminal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "raw_control.h"
#include "work_world.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;

TEST(WorkStdout, AFailureHoldsLedgerTextRawInJsonAndEscapedOnceOnTheTerminal) {
  WorkWorld w;
  const std::string key = "/nowhere\x1b[2J";
  w.goal("g-key", {{"project_key", key}});
  w.engine(prints(R"({"ok":true,"text":"done"})"));

  const Result json = w.work({"g-key", "--json"});
  EXPECT_EQ(json.code, 1) << json.err;
  const Json j = Json::parse(json.out);
  EXPECT_EQ(j["failure"], "project directory " + key + " (from key " + key +
                              ") does not exist — pass --cwd");
  EXPECT_NE(json.out.find("\\u001b[2J"), std::string::npos) << json.out;  // JSON's own escape
  EXPECT_EQ(json.out.find("u{1b}"), std::string::npos) << json.out;

  const Result text = w.work({"g-key"});
  EXPECT_EQ(text.code, 1) << text.err;
  EXPECT_FALSE(has_raw_control(text.err)) << text.err;
  EXPECT_NE(text.err.find("kestrel-agent: gkey not closed: project directory /nowhere\\u{1b}[2J "
                          "(from key /nowhere\\u{1b}[2J) does not exist — pass --cwd\n"),
            std::string::npos)
      << text.err;
}

// A database error that quotes outside text (here a trigger's own words)
// is kept raw in the JSON and escaped once on the terminal, though it is
// passed through two layers of messages on its way there.
TEST(WorkStdout, ALedgerErrorInAFailureIsRawInJsonAndEscapedOnce) {
  WorkWorld w;
  w.goal("g-trig");
  if (on_server()) {
    exec_sql(w.ledger,
             "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.status = 'met' THEN "
             "RAISE EXCEPTION 'no%[2J', chr(27); END IF; RETURN NEW; END $$ LANGUAGE plpgsql; "
             "CREATE TRIGGER refuse BEFORE UPDATE ON project_goals FOR EACH ROW "
             "EXECUTE FUNCTION refuse()");
  } else {
    exec_sql(w.ledger,
             "CREATE TRIGGER refuse BEFORE UPDATE ON project_goals WHEN NEW.status = 'met' "
             "BEGIN SELECT RAISE(ABORT, 'no\x1b[2J'); END");
  }
  w.engine(prints(R"({"ok":true,"text":"done"})"));

  const Result json = w.work({"g-trig", "--json"});
  EXPECT_EQ(json.code, 1) << json.err;
  EXPECT_EQ(Json::parse(json.out)["failure"],
            "the ledger refused the close: ledger error: no\x1b[2J");
  EXPECT_FALSE(has_raw_control(json.err)) << json.err;

  const Result text = w.work({"g-trig"});
  EXPECT_EQ(text.code, 1) << text.err;
  EXPECT_FALSE(has_raw_control(text.err)) << text.err;
  EXPECT_EQ(text.err.find("\\\\u{1b}"), std::string::npos) << text.err;
  EXPECT_NE(text.err.find("gtrig not closed: the ledger refused the close: ledger error: "
                          "no\\u{1b}[2J\n"),
            std::string::npos)
      << text.err;
}

// The engine runs in the absolute directory; the JSON says what was typed.
TEST(WorkStdout, CwdInJsonIsTheDirectoryAsTyped) {
  for (const std::string typed : {"proj", "./proj/", "proj/../proj"}) {
    WorkWorld w;
    w.goal("g-cwd");
    w.engine(prints(R"({"ok":true,"text":"done"})"));
    const Result r = w.work({"g-cwd", "--cwd", typed, "--json"});
    ASSERT_EQ(r.code, 0) << typed << ": " << r.err;
    EXPECT_EQ(Json::parse(r.out)["cwd"], typed);
    EXPECT_EQ(w.sb.cwd_of("kiln-agent"), w.project) << typed;
    const std::vector<std::string> argv = w.sb.argv_of("kiln-agent");
    const auto flag = std::find(argv.begin(), argv.end(), "--cwd");
    ASSERT_NE(flag, argv.end());
    ASSERT_NE(flag + 1, argv.end());
    EXPECT_TRUE(flag[1].starts_with("/")) << typed << " gave the engine " << flag[1];
  }
}

}  // namespace
}  // namespace e2e
