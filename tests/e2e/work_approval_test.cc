// The approval cycle end to end with the bundled stand-in engine
// (examples/kiln-agent): park, then resume with the operator's verdict on
// the same node.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "work_world.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;

// A world whose PATH finds the bundled stand-in engine first.
struct StandInWorld : WorkWorld {
  StandInWorld() {
    sb.set_env("PATH", Sandbox::source_dir() + "/examples:" + sb.bin() + ":/usr/bin:/bin");
  }
};

struct Parked {
  std::string action, session;
};

Parked park(const StandInWorld& w, const std::string& id) {
  auto r = w.work({id, "--approvals", "park", "--json"});
  EXPECT_EQ(r.code, 3) << r.err;
  const Json j = Json::parse(r.out);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["id"], id);
  EXPECT_EQ(text_of(w.goal_row(id), "claimed_by_node"), "test-node");
  return {j["parked"]["action_id"].get<std::string>(), j["parked"]["session_id"].get<std::string>()};
}

TEST(WorkApproval, ApprovedActionClosesTheItem) {
  StandInWorld w;
  w.goal("g-approve", {{"text", std::string("ship the fix [needs-approval]")}});
  const Parked p = park(w, "g-approve");
  ASSERT_FALSE(p.action.empty());

  auto r = w.work({"g-approve", "--resume-action", p.action, "--session", p.session,
                   "--decision", "approve"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Applied the staged change (" + p.action + ") after the operator approved it.\n");
  const Row row = w.goal_row("g-approve");
  EXPECT_EQ(text_of(row, "status"), "met");
  const std::string note = text_of(row, "assessment_note");
  EXPECT_NE(note.find("· session " + p.session + " —"), std::string::npos) << note;
  EXPECT_NE(note.find("\n• write_file: apply the staged change — approved (operator approved)"),
            std::string::npos)
      << note;
}

TEST(WorkApproval, DeniedActionHandsTheItemBack) {
  StandInWorld w;
  w.goal("g-deny", {{"text", std::string("drop the table [needs-approval]")}});
  const Parked p = park(w, "g-deny");
  auto r = w.work({"g-deny", "--resume-action", p.action, "--session", p.session, "--decision",
                   "deny", "--json"});
  EXPECT_EQ(r.code, 1) << r.err;
  const Json j = Json::parse(r.out);
  EXPECT_EQ(j["released"], true);
  EXPECT_EQ(j["failure"], "operator denied " + p.action + " — nothing was changed");
  const Row row = w.goal_row("g-deny");
  EXPECT_EQ(text_of(row, "status"), "open");
  EXPECT_EQ(text_of(row, "claimed_by_node"), "");
}

TEST(WorkApproval, WithoutTheMarkerTheStandInClosesAtOnceAndAnswersPlainRuns) {
  StandInWorld w;
  w.goal("g-plain", {{"text", std::string("tidy the README")}});
  auto r = w.work({"g-plain", "--approvals", "park"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Done with gplain: tidy the README\n");

  r = w.sb.run({"run", "kiln-agent", "what is a lane?"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "kiln-agent stand-in (no model): I would now work on: what is a lane?\n");
}

}  // namespace
}  // namespace e2e
