#include "ledger/brief.h"

#include <gtest/gtest.h>

namespace ledger {
namespace {

WorkItem goal_item() {
  WorkItem item;
  item.id = "859fdfbc-aaaa-bbbb";
  item.project_key = "-Users-ann-my-app";
  item.text = "Fix the flaky test\nin two steps";
  item.acceptance_criteria = "\nCI green three runs in a row\n\n";
  return item;
}

constexpr std::string_view kClosing =
    "\n\nThe item is already claimed by this node. Start with `kestrel project overview` to "
    "orient. When the work is DONE and verified, close it with:\n"
    "  kestrel work done 859fdfbc \"<what shipped + evidence>\"\n"
    "If you cannot complete it, record why with `kestrel project progress \"...\"` and say so "
    "clearly in your final message.";

TEST(Brief, FillsTheTemplateByteForByte) {
  EXPECT_EQ(dispatch_brief(goal_item()),
            "You are a fleet agent working a filed work item.\n"
            "\n"
            "Work ref: 859fdfbc (id 859fdfbc-aaaa-bbbb)\n"
            "Project key: -Users-ann-my-app\n"
            "\n"
            "TASK:\n"
            "Fix the flaky test\nin two steps\n"
            "\n"
            "ACCEPTANCE CRITERIA:\n"
            "\nCI green three runs in a row\n\n" +
                std::string(kClosing));
}

TEST(Brief, BlankOrMissingCriteriaAskForJudgment) {
  const std::string none =
      "ACCEPTANCE CRITERIA:\n(none stated — use your judgment, verify before closing)" +
      std::string(kClosing);
  WorkItem item = goal_item();
  item.acceptance_criteria = " \n\t \n";
  EXPECT_TRUE(dispatch_brief(item).ends_with(none));
  item.acceptance_criteria.reset();
  item.kind = WorkItem::Kind::Todo;
  EXPECT_TRUE(dispatch_brief(item).ends_with(none));
}

TEST(Brief, RoleIsTrimmedAndPutInFront) {
  const WorkItem item = goal_item();
  const std::string brief = dispatch_brief(item);
  EXPECT_EQ(dispatch_brief_with_role(item, "  You review code.\n\n"),
            "You review code.\n\n--- the above is your standing role; below is this specific "
            "job ---\n\n" +
                brief);
  EXPECT_EQ(dispatch_brief_with_role(item, " \n\u3000"), brief);
  EXPECT_EQ(dispatch_brief_with_role(item, std::nullopt), brief);
}

}  // namespace
}  // namespace ledger
