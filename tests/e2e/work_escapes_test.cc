// Text that another ledger user wrote (a node name, a status, an id, a
// project key) reaches standard error only with its control characters
// escaped, so it cannot drive the operator's terminal; the answer on
// standard output stays exactly as the engine wrote it.
#include <gtest/gtest.h>

#include "raw_control.h"
#include "work_world.h"

namespace e2e {
namespace {

using Strings = std::vector<std::string>;

const std::string kEsc = "\x1b[2J";
const std::string kShownEsc = "\\u{1b}[2J";

TEST(WorkEscapes, LedgerTextOnStandardErrorIsShownEscaped) {
  struct Case {
    std::string what;
    std::function<void(WorkWorld&)> file;
    std::string ref;
    std::string shown;  // a part of standard error, escaped
  };
  const std::string c1 = "\xc2\x9b" "31m";  // CSI as one C1 character
  const std::vector<Case> cases = {
      {"holder's node name",
       [&](WorkWorld& w) { w.goal("g-node", {{"claimed_by_node", "thief" + kEsc}}); }, "g-node",
       "is already claimed by thief" + kShownEsc + " — "},
      {"stored id",
       [&](WorkWorld& w) { w.goal("g-id" + kEsc, {{"claimed_by_node", std::string("thief")}}); },
       "g-id", "claim missed: g-id" + kShownEsc + " is already claimed by thief"},
      {"status of a todo",
       [&](WorkWorld& w) { w.todo("t-status", {{"status", "blocked" + c1}}); }, "t-status",
       "tstatus is blocked\\u{9b}31m — nothing left to work"},
      {"launched session",
       [&](WorkWorld& w) { w.goal("g-launch", {{"launched_session_id", "L\x07"}}); },
       "g-launch", "(status=open, launched_session=L\\u{7})"},
      {"project key",
       [&](WorkWorld& w) { w.goal("g-key", {{"project_key", "/nowhere" + kEsc}}); }, "g-key",
       "project directory /nowhere" + kShownEsc + " (from key /nowhere" + kShownEsc + ")"},
  };
  for (const Case& c : cases) {
    WorkWorld w;
    c.file(w);
    w.engine(prints(R"({"ok":true,"text":"done"})"));
    auto r = w.work({c.ref});
    EXPECT_NE(r.code, 0) << c.what;
    EXPECT_FALSE(has_raw_control(r.err)) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << c.what << ": " << r.err;
  }
}

TEST(WorkEscapes, TheAnswerOnStandardOutputIsUntouched) {
  WorkWorld w;
  w.goal("g-answer");
  w.engine(prints(R"({"ok":true,"text":"bold \u001b[1mdone"})"));
  auto r = w.work({"g-answer"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "bold " + std::string("\x1b[1m") + "done\n");
}

}  // namespace
}  // namespace e2e
