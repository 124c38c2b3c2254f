#include "work/pending.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace work {
namespace {

struct TempDir {
  std::string path = std::filesystem::temp_directory_path() /
                     ("kestrel-pending-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                      "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  ~TempDir() { std::filesystem::remove_all(path); }
};

ledger::WorkItem claimed(std::string id, std::string stamp) {
  ledger::WorkItem item;
  item.id = std::move(id);
  item.claimed_at = std::move(stamp);
  return item;
}

Report full_report() {
  Report r;
  r.ok = true;
  r.text = "done\nsecond line";
  r.model = "m";
  r.session_id = "s-1";
  r.actions = {{"shell", "ls", "approved", "fine"}, {"edit", "a.c", "rejected", "no"}};
  r.verification_summary = "tests pass";
  return r;
}

// What is kept reads back as the same evidence, for the same claim only.
TEST(KeptOutcome, BelongsToOneClaimOfOneNode) {
  TempDir dir;
  const auto item = claimed("g-1", "2026-01-01T00:00:00.000Z");
  ASSERT_EQ(keep_outcome(dir.path, item, "node-a", full_report(), 1234), "");

  EXPECT_FALSE(kept_outcome(dir.path, item, "node-b"));
  auto kept = kept_outcome(dir.path, item, "node-a");
  ASSERT_TRUE(kept);
  EXPECT_EQ(evidence(kept->report), evidence(full_report()));
  EXPECT_EQ(kept->duration_ms, 1234u);

  // A later claim of the same item drops what the earlier one kept.
  EXPECT_FALSE(kept_outcome(dir.path, claimed("g-1", "2026-01-02T00:00:00.000Z"), "node-a"));
  EXPECT_FALSE(kept_outcome(dir.path, item, "node-a"));

  ASSERT_EQ(keep_outcome(dir.path, item, "node-a", full_report(), 1), "");
  forget_outcome(dir.path, item, "node-a");
  EXPECT_FALSE(kept_outcome(dir.path, item, "node-a"));
}

TEST(KeptOutcome, TheInMemoryStoreKeepsNothing) {
  EXPECT_FALSE(pending_dir("none"));
  EXPECT_EQ(pending_dir("/s/agent.db"), "/s/agent.db.pending");
}

}  // namespace
}  // namespace work
