// Only the node that holds an item may take, hand back or close it: every
// step of `work` against an item another node holds leaves the row exactly
// as that node left it and names the holder. Goals and todos have separate
// statements, so both kinds go through every step.
#include <gtest/gtest.h>

#include "work_world.h"

namespace e2e {
namespace {

using Strings = std::vector<std::string>;

const std::string kId = "5e1f0a77-holder";
const std::string kRef = "5e1f0a77";

// What the other node writes when it takes the item.
const Row kThiefClaim = {{"claimed_by_node", std::string("thief")},
                         {"claimed_session", std::string("thief-session")},
                         {"claimed_at", std::string("2025-02-03T04:05:06.789Z")},
                         {"updated_at", 12345.0}};

const std::string kHeldBy = "claim missed: " + kId +
                            " is already claimed by thief — pick another item from `kestrel work "
                            "list`";

enum class Step { Claim, Release, Complete };

struct Case {
  const char* what;
  Step step;
  int code;
  Strings err_tail;  // the last lines of standard error
};

TEST(WorkHolder, ANodeThatDoesNotHoldTheItemChangesNothing) {
  const std::vector<Case> steps = {
      {"claim", Step::Claim, 2, {"kestrel-agent: not working " + kRef + ": " + kHeldBy}},
      {"release", Step::Release, 1,
       {"kestrel-agent: could not release the claim on " + kId + ": " + kHeldBy,
        "kestrel-agent: " + kRef + " not closed: engine run failed: boom",
        "(the claim could not be released — see the warning above)"}},
      {"complete", Step::Complete, 2,
       {"kestrel-agent: the run finished but the close failed: " + kHeldBy}},
  };
  for (const bool goal : {true, false}) {
    const std::string table = goal ? "project_goals" : "project_todos";
    for (const Case& c : steps) {
      const std::string what = std::string(goal ? "goal " : "todo ") + c.what;
      WorkWorld w;
      const Row filed = c.step == Step::Claim ? kThiefClaim : Row{};
      goal ? w.goal(kId, filed) : w.todo(kId, filed);
      Row want = read_row(w.ledger, table, kId);
      for (const auto& [column, value] : kThiefClaim) want[column] = value;

      // The other node takes the item while the engine runs, before this
      // node hands it back (the engine fails) or closes it (a clean report).
      std::string steal;
      for (const auto& [column, value] : kThiefClaim) {
        steal += (steal.empty() ? "" : ", ") + column + " = ";
        steal += std::holds_alternative<double>(value)
                     ? std::to_string(std::get<double>(value))
                     : "'" + std::get<std::string>(value) + "'";
      }
      steal = w.sql_line("UPDATE " + table + " SET " + steal + " WHERE id = '" + kId + "'");
      if (c.step == Step::Release) w.engine(steal + "\necho boom >&2; exit 1");
      if (c.step == Step::Complete) w.engine(steal + "\n" + prints(R"({"ok":true,"text":"done"})"));
      if (c.step == Step::Claim) w.engine(prints(R"({"ok":true,"text":"done"})"));

      auto r = w.work({kRef});
      EXPECT_EQ(r.code, c.code) << what << "\n" << r.err;
      EXPECT_EQ(r.out, "") << what;
      const Strings err = lines(r.err);
      ASSERT_GE(err.size(), c.err_tail.size()) << what << "\n" << r.err;
      EXPECT_EQ(Strings(err.end() - static_cast<long>(c.err_tail.size()), err.end()), c.err_tail)
          << what;
      EXPECT_EQ(w.sb.ran("kiln-agent"), c.step != Step::Claim) << what;
      EXPECT_EQ(read_row(w.ledger, table, kId), want) << what;
    }
  }
}

}  // namespace
}  // namespace e2e
