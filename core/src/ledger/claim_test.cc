#include <gtest/gtest.h>

#include "ledger/test_ledger.h"
#include "ledger/work.h"

namespace ledger {
namespace {

const Identity kNodeA{"node-a", "sess-1"};

// The error's case and message, or "ok".
template <class T>
std::string outcome(const WorkResult<T>& r) {
  return r ? "ok" : r.error().message();
}

TEST(Claim, OpenGoalIsClaimedWithStampAndSession) {
  testing::TestLedger l;
  l.add_goal("859fdfbc-aaaa");
  auto item = claim(l.db(), "859FDFBC", kNodeA);
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->id, "859fdfbc-aaaa");
  EXPECT_EQ(item->claimed_by_node, "node-a");
  EXPECT_EQ(item->claimed_session, "sess-1");
  EXPECT_EQ(item->claimed_at.size(), 24u);
  EXPECT_GT(item->updated_at, 1700000000.0);
  EXPECT_EQ(item->status, "open");  // a claim never changes the status
  EXPECT_EQ(l.text("project_goals", "859fdfbc-aaaa", "claimed_by_node"), "node-a");

  // The same node claiming again is told it already holds the claim.
  auto again = claim(l.db(), "859fdfbc-aaaa", kNodeA);
  ASSERT_FALSE(again);
  ASSERT_TRUE(again.error().is<WorkError::AlreadyClaimed>());
  EXPECT_EQ(again.error().as<WorkError::AlreadyClaimed>()->node, "node-a");
  EXPECT_EQ(again.error().message(),
            "claim missed: 859fdfbc-aaaa is already claimed by node-a — pick another item from "
            "`kestrel work list`");
}

TEST(Claim, EmptySessionIsStoredAsNull) {
  testing::TestLedger l;
  l.add_todo("t1");
  ASSERT_TRUE(claim(l.db(), "t1", Identity{"node-a", ""}));
  EXPECT_EQ(l.cell("project_todos", "t1", "claimed_session").type, ColumnType::Null);
}

TEST(Claim, UnclaimableItemsAreExplainedAndUntouched) {
  testing::TestLedger l;
  l.add_goal("launched");
  l.exec("UPDATE project_goals SET launched_session_id = 'sess-9' WHERE id = 'launched'");
  l.add_goal("wip", "in_progress");
  l.add_todo("finished", "done");
  l.add_goal("held-met", "met");
  l.exec("UPDATE project_goals SET claimed_by_node = 'node-b' WHERE id = 'held-met'");

  EXPECT_EQ(outcome(claim(l.db(), "launched", kNodeA)),
            "claim missed: launched is not claimable (status=open, launched_session=sess-9) — "
            "only open, unlaunched, unclaimed items can be claimed");
  EXPECT_EQ(outcome(claim(l.db(), "wip", kNodeA)),
            "claim missed: wip is not claimable (status=in_progress, launched_session=) — only "
            "open, unlaunched, unclaimed items can be claimed");
  EXPECT_EQ(outcome(claim(l.db(), "finished", kNodeA)),
            "claim missed: finished is not claimable (status=done, launched_session=) — only "
            "open, unlaunched, unclaimed items can be claimed");
  // A miss whose row looks claimable again was a claim and a release by
  // another node in between the two statements.
  EXPECT_EQ((WorkError{WorkError::NotClaimable{"raced", "open", ""}}.message()),
            "claim missed: raced changed hands while this node claimed it (another node claimed "
            "it and handed it back in between) — try again");
  // The holder is named before the status is looked at.
  EXPECT_EQ(outcome(claim(l.db(), "held-met", kNodeA)),
            "claim missed: held-met is already claimed by node-b — pick another item from "
            "`kestrel work list`");
  EXPECT_EQ(outcome(claim(l.db(), "nope", kNodeA)),
            "work item nope not found — run `kestrel work list` to see open items");
  for (const char* id : {"launched", "wip"}) {
    EXPECT_EQ(l.text("project_goals", id, "claimed_by_node"), "") << id;
    EXPECT_EQ(l.cell("project_goals", id, "updated_at").real, 1700000000.0) << id;
  }
}

TEST(Release, OnlyTheClaimerReleasesAndUnclaimedIsANoOp) {
  testing::TestLedger l;
  l.add_goal("g1");
  auto untouched = release(l.db(), "g1", "node-a");
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->updated_at, 1700000000.0);

  ASSERT_TRUE(claim(l.db(), "g1", kNodeA));
  EXPECT_EQ(outcome(release(l.db(), "g1", "node-b")),
            "claim missed: g1 is already claimed by node-a — pick another item from `kestrel "
            "work list`");

  l.exec("UPDATE project_goals SET status = 'in_progress' WHERE id = 'g1'");
  auto released = release(l.db(), "G1", "node-a");
  ASSERT_TRUE(released) << released.error().message();
  EXPECT_EQ(released->claimed_by_node, "");
  EXPECT_EQ(released->claimed_at, "");
  EXPECT_FALSE(released->claimed_session);
  EXPECT_EQ(released->status, "in_progress");
  EXPECT_GT(released->updated_at, 1700000000.0);
  EXPECT_EQ(l.cell("project_goals", "g1", "claimed_session").type, ColumnType::Null);
}

// A closed item keeps its claim (it names who closed it): a release that
// comes after the engine closed the item itself leaves it as it is.
TEST(Release, NeverClearsTheClaimOfAClosedItem) {
  testing::TestLedger l;
  l.add_goal("g-closed");
  l.add_todo("t-closed");
  for (const char* id : {"g-closed", "t-closed"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(claim(l.db(), id, kNodeA));
    ASSERT_TRUE(complete(l.db(), id, "node-a", "evidence"));
    auto released = release(l.db(), id, "node-a");
    ASSERT_TRUE(released) << released.error().message();
    EXPECT_EQ(released->claimed_by_node, "node-a");
    EXPECT_TRUE(released->is_closed());
    EXPECT_NE(released->claimed_at, "");
  }
}

TEST(Complete, UnclaimedGoalIsClosedWithOneInstant) {
  testing::TestLedger l;
  l.add_goal("g1");
  auto done = complete(l.db(), "g1", "node-a", "shipped: tests green");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->status, "met");
  EXPECT_EQ(done->shipped_by, "node-a");
  EXPECT_EQ(done->claimed_by_node, "node-a");
  ASSERT_TRUE(done->shipped_at);
  EXPECT_EQ(done->claimed_at, *done->shipped_at);
  EXPECT_EQ(l.text("project_goals", "g1", "done"), "1");
  EXPECT_EQ(l.text("project_goals", "g1", "assessment_note"), "shipped: tests green");
  EXPECT_EQ(l.cell("project_goals", "g1", "last_assessed_at").real, done->updated_at);
  // The stamp and the epoch describe the same millisecond.
  double stamped = parse_rfc3339(*done->shipped_at).value();
  EXPECT_LE(stamped, done->updated_at);
  EXPECT_LT(done->updated_at - stamped, 0.001);

  EXPECT_EQ(outcome(complete(l.db(), "g1", "node-a", "again")),
            "invalid transition for g1: met -> met — allowed: goal open -> in_progress -> met, "
            "todo open -> done");
}

TEST(Complete, KeepsAnEarlierClaimAndRefusesOtherNodes) {
  testing::TestLedger l;
  l.add_goal("g1");
  auto claimed = claim(l.db(), "g1", kNodeA);
  ASSERT_TRUE(claimed);
  l.exec("UPDATE project_goals SET status = 'in_progress', claimed_at = "
         "'2020-01-01T00:00:00.000Z' WHERE id = 'g1'");

  EXPECT_EQ(outcome(complete(l.db(), "g1", "node-b", "mine")),
            "claim missed: g1 is already claimed by node-a — pick another item from `kestrel "
            "work list`");
  EXPECT_EQ(l.text("project_goals", "g1", "status"), "in_progress");

  auto done = complete(l.db(), "g1", "node-a", "ok");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->claimed_at, "2020-01-01T00:00:00.000Z");
  EXPECT_EQ(done->claimed_by_node, "node-a");
  EXPECT_NE(done->shipped_at, done->claimed_at);
}

TEST(Complete, TodosGoFromOpenToDoneOnly) {
  testing::TestLedger l;
  l.add_todo("t-open");
  l.add_todo("t-wip", "in_progress");
  auto done = complete(l.db(), "t-open", "node-a", "not stored for todos");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "done");
  EXPECT_EQ(done->claimed_by_node, "node-a");
  EXPECT_EQ(l.cell("project_todos", "t-open", "completed_at").real, done->updated_at);

  EXPECT_EQ(outcome(complete(l.db(), "t-open", "node-a", "")),
            "invalid transition for t-open: done -> done — allowed: goal open -> in_progress -> "
            "met, todo open -> done");
  EXPECT_EQ(outcome(complete(l.db(), "t-wip", "node-a", "")),
            "invalid transition for t-wip: in_progress -> done — allowed: goal open -> "
            "in_progress -> met, todo open -> done");
}

// Two rows whose ids differ only in letter case: every write must land on
// the one row the reference resolved to.
TEST(CaseTwins, WritesTouchOnlyTheResolvedRow) {
  testing::TestLedger l;
  l.add_goal("abc-1");
  l.add_goal("ABC-1");
  auto claimed = claim(l.db(), "ABC-1", kNodeA);
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_EQ(claimed->id, "ABC-1");
  EXPECT_EQ(l.text("project_goals", "ABC-1", "claimed_by_node"), "node-a");
  EXPECT_EQ(l.text("project_goals", "abc-1", "claimed_by_node"), "");

  // The twin is still claimable on its own.
  ASSERT_TRUE(claim(l.db(), "abc-1", Identity{"node-b", "s"}));
  auto released = release(l.db(), "ABC-1", "node-a");
  ASSERT_TRUE(released);
  EXPECT_EQ(l.text("project_goals", "abc-1", "claimed_by_node"), "node-b");

  auto done = complete(l.db(), "ABC-1", "node-a", "note");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->id, "ABC-1");
  EXPECT_EQ(l.text("project_goals", "abc-1", "status"), "open");
  EXPECT_EQ(outcome(complete(l.db(), "abc-1", "node-a", "x")),
            "claim missed: abc-1 is already claimed by node-b — pick another item from `kestrel "
            "work list`");
}

// A goal and a todo with the same id: the todo's statements never run once
// the goal was found, and the reverse.
TEST(Kinds, OnlyTheTableOfTheResolvedItemIsWritten) {
  testing::TestLedger l;
  l.add_goal("same-id", "met");
  l.add_todo("same-id");
  EXPECT_EQ(outcome(claim(l.db(), "same-id", kNodeA)),
            "claim missed: same-id is not claimable (status=met, launched_session=) — only open, "
            "unlaunched, unclaimed items can be claimed");
  EXPECT_EQ(l.text("project_todos", "same-id", "claimed_by_node"), "");
}

// A todo whose full id is also a prefix of a goal's id: by reference the
// goal wins (goals are searched first), by looked-up item the todo is hit.
TEST(Kinds, AnItemRefAddressesTheLookedUpRow) {
  testing::TestLedger l;
  l.add_goal("abc-goal");
  l.add_todo("abc");
  auto todo = get_item_of_kind(l.db(), WorkItem::Kind::Todo, "abc").value().value();
  auto claimed = claim(l.db(), ref_of(todo), kNodeA);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->kind, WorkItem::Kind::Todo);
  EXPECT_EQ(l.text("project_goals", "abc-goal", "claimed_by_node"), "");
  ASSERT_TRUE(release(l.db(), ref_of(todo), "node-a"));
  auto done = complete(l.db(), ref_of(todo), "node-a", "");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "done");
  EXPECT_EQ(l.text("project_goals", "abc-goal", "status"), "open");

  EXPECT_EQ(claim(l.db(), "abc", kNodeA).value().id, "abc-goal");
}

// Between operations the connection holds no read transaction, so another
// process can checkpoint the WAL completely (a long engine run must not
// pin the log for every user of the ledger).
TEST(Connection, HoldsNoTransactionBetweenOperations) {
  testing::TestLedger l;
  l.add_goal("g1");
  l.add_goal("g2");
  ASSERT_TRUE(get_item(l.db(), "g1"));
  ASSERT_FALSE(get_item(l.db(), "g"));  // ambiguous: stops after mapping rows
  ASSERT_TRUE(claim(l.db(), "g1", kNodeA));
  ASSERT_FALSE(claim(l.db(), "g1", kNodeA));
  ASSERT_TRUE(complete(l.db(), "g1", "node-a", "done"));

  auto other = open_ledger_at(l.path());
  ASSERT_TRUE(other);
  auto checkpoint = other->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(checkpoint && checkpoint->step().value_or(false));
  EXPECT_EQ(checkpoint->column_int(0), 0) << "checkpoint blocked by an open read";
  EXPECT_EQ(checkpoint->column_int(1), 0);
}

TEST(Instant, StampHas24CharactersAcrossTheYearRange) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* stamp;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00.000Z"},
      {1741064767, 89'999'999, "2025-03-04T05:06:07.089Z"},  // truncated, not rounded
      {-1, 999'999'999, "1969-12-31T23:59:59.999Z"},
      {-62167219200LL, 0, "0000-01-01T00:00:00.000Z"},
      {253402300799LL, 999'000'000, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    auto at = instant_at(c.seconds, c.nanos);
    ASSERT_TRUE(at) << c.stamp;
    EXPECT_EQ(at->stamp, c.stamp);
    EXPECT_NEAR(at->epoch, static_cast<double>(c.seconds) + c.nanos / 1e9, 1e-4);
  }
  for (std::int64_t outside : {-62167219201LL, 253402300800LL}) {
    auto at = instant_at(outside, 0);
    ASSERT_FALSE(at);
    EXPECT_TRUE(at.error().message().starts_with("clock format error: year "));
  }
  auto now = now_pair();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->stamp.size(), 24u);
}

}  // namespace
}  // namespace ledger
