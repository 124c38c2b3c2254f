#include <gtest/gtest.h>

#include "ledger/brief.h"
#include "ledger/test_ledger.h"
#include "ledger/work.h"

namespace ledger {
namespace {

using Kind = WorkItem::Kind;

// Flattens all three outcomes of a lookup into one comparable string: the error message prefixed
// with "error: ", "none" when nothing matched, or the found id.
std::string found_id(const WorkResult<std::optional<WorkItem>>& r) {
  if (!r) return "error: " + r.error().message();
  return *r ? (*r)->id : "none";
}

TEST(Lookup, PrefixInAnyCaseGoalsBeforeTodos) {
  testing::TestLedger l;
  l.add_goal("859fdfbc-aaaa-bbbb");
  l.add_todo("859fdfbc-todo");
  l.add_todo("77aa-todo");
  EXPECT_EQ(found_id(get_item(l.db(), "859FDFBC")), "859fdfbc-aaaa-bbbb");
  EXPECT_EQ(found_id(get_item(l.db(), "859fdfbc-aaaa-bbbb")), "859fdfbc-aaaa-bbbb");
  EXPECT_EQ(found_id(get_item(l.db(), "77AA")), "77aa-todo");
  EXPECT_EQ(found_id(get_item(l.db(), "nothing")), "none");
  EXPECT_EQ(found_id(get_item_of_kind(l.db(), Kind::Todo, "859f")), "859fdfbc-todo");

  auto todo = get_item(l.db(), "77aa");
  ASSERT_TRUE(todo && *todo);
  EXPECT_EQ((*todo)->kind, Kind::Todo);
  EXPECT_FALSE((*todo)->acceptance_criteria);
  EXPECT_EQ((*todo)->created_at, 1700000000.0);

  // A short reference with a hyphen inside its first 8 characters is not a
  // prefix of the id.
  l.add_goal("ab-cdefghij");
  // short_ref drops the hyphen, giving "abcdefgh", which is not a prefix of "ab-cdefghij", so
  // nothing matches.
  EXPECT_EQ(found_id(get_item(l.db(), short_ref("ab-cdefghij"))), "none");
}

TEST(Lookup, ExactMatchBeatsPrefixesAndManyMatchesAreAmbiguous) {
  testing::TestLedger l;
  l.add_goal("AB12ff");
  l.add_goal("ab12");
  // "AB12" equals "ab12" once case is folded and is only a prefix of "AB12ff", so the exact match
  // wins over the longer id.
  EXPECT_EQ(found_id(get_item(l.db(), "AB12")), "ab12");

  l.add_goal("cafe0001-x");
  l.add_goal("cafe0002-y");
  l.add_goal("cafe");
  l.add_goal("cafe000é-z");
  EXPECT_EQ(found_id(get_item(l.db(), "CAFE")), "cafe");
  auto ambiguous = get_item(l.db(), "caf");
  ASSERT_FALSE(ambiguous);
  // Refs are 8 bytes, or the whole id where byte 8 would split "é".
  EXPECT_EQ(ambiguous.error().message(),
            "work id 'caf' is ambiguous — matches 4 items: cafe0001, cafe0002, cafe, cafe000é-z");
  ASSERT_TRUE(ambiguous.error().is<WorkError::Ambiguous>());
  EXPECT_EQ(ambiguous.error().as<WorkError::Ambiguous>()->count, 4u);

  // One goal matching wins over several todos.
  l.add_todo("cafe0001-t1");
  l.add_todo("cafe0001-t2");
  EXPECT_EQ(found_id(get_item(l.db(), "cafe0001")), "cafe0001-x");
}

TEST(Lookup, EmptyAndWildcardReferencesFollowSqlMatching) {
  testing::TestLedger l;
  l.add_todo("only-one");
  // An empty reference is a prefix of every id, so it finds the only item and, at 185, is
  // ambiguous once a second one exists.
  EXPECT_EQ(found_id(get_item(l.db(), "")), "only-one");
  l.add_todo("a_c-2");
  EXPECT_FALSE(get_item(l.db(), ""));
  l.add_goal("abc-1");
  EXPECT_EQ(found_id(get_item(l.db(), "a_c-1")), "abc-1");  // "_" matches any character
  EXPECT_EQ(found_id(get_item_of_kind(l.db(), Kind::Todo, "a_c-2")), "a_c-2");
}

TEST(Lookup, BadRowsAreLedgerErrorsForTheWholeLookup) {
  testing::TestLedger l;
  l.add_goal("g-null-status");
  // A NULL in status, column index 3 of the selected row, fails the whole lookup instead of
  // skipping that row.
  l.exec("UPDATE project_goals SET status = NULL WHERE id = 'g-null-status'");
  auto r = get_item(l.db(), "g-null");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<WorkError::Ledger>());
  EXPECT_TRUE(r.error().message().starts_with("ledger error: invalid column type Null at index 3"))
      << r.error().message();

  l.add_goal("g-blob-text");
  l.exec("UPDATE project_goals SET text = x'2a' WHERE id = 'g-blob-text'");
  EXPECT_FALSE(get_item(l.db(), "g-blob-text"));

  // A ledger without the tables is an error, not "not found".
  exec::testing::TempDir dir;
  // A freshly created database file with no tables at all.
  auto empty = open_sqlite(dir / "empty.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(empty);
  auto missing = canonical_id(*empty, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "ledger error: no such table: project_goals");
}

TEST(Lookup, CanonicalIdGivesStoredIdOrNotFound) {
  testing::TestLedger l;
  l.add_goal("DeadBeef-1234");
  // The reference is matched without regard to case, but the id comes back in its stored spelling.
  EXPECT_EQ(canonical_id(l.db(), "deadbeef").value(), "DeadBeef-1234");
  auto missing = canonical_id(l.db(), "zz9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "work item zz9 not found — run `kestrel work list` to see open items");
}

TEST(Lookup, MapsEveryColumnOfAGoal) {
  testing::TestLedger l;
  l.exec(
      "INSERT INTO project_goals (id, project_key, text, status, acceptance_criteria, "
      "origin_host, target_host, runner, claimed_by_node, claimed_session, claimed_at, "
      "shipped_by, shipped_at, created_at, updated_at, provider, model) VALUES ('g1', '-k', "
      "'t', 'open', 'ac', 'oh', NULL, 'r', 'n', 's', 'ca', NULL, 'sa', "
      "'2024-01-01T00:00:00Z', 1704067200, 'p', 'm')");
  // The NULL target_host and shipped_by read as empty strings, and the text created_at
  // '2024-01-01T00:00:00Z' reads as the same epoch as the numeric updated_at.
  auto item = get_item(l.db(), "g1").value().value();
  EXPECT_EQ(item.project_key, "-k");
  EXPECT_EQ(item.acceptance_criteria, "ac");
  EXPECT_EQ(item.origin_host, "oh");
  EXPECT_EQ(item.target_host, "");
  EXPECT_EQ(item.runner, "r");
  EXPECT_EQ(item.claimed_by_node, "n");
  EXPECT_EQ(item.claimed_session, "s");
  EXPECT_EQ(item.claimed_at, "ca");
  EXPECT_EQ(item.shipped_by, "");
  EXPECT_EQ(item.shipped_at, "sa");
  EXPECT_EQ(item.created_at, 1704067200.0);
  EXPECT_EQ(item.updated_at, 1704067200.0);
  EXPECT_EQ(item.provider, "p");
  EXPECT_EQ(item.model, "m");
  EXPECT_EQ(item.short_ref(), "g1");
}

// read_epoch over real SQL values of every type.
double epoch_of(Connection& db, std::string_view sql_value) {
  // Evaluates one SQL literal as a one-row, one-column result; -1 signals that preparing it
  // failed.
  auto stmt = db.prepare("SELECT " + std::string(sql_value));
  EXPECT_TRUE(stmt && stmt->step().value_or(false));
  return stmt ? read_epoch(*stmt, 0) : -1;
}

TEST(ReadEpoch, AcceptsNumbersAndRfc3339TextOnly) {
  testing::TestLedger l;
  struct Case {
    const char* sql;
    double want;
  } cases[] = {
      {"NULL", 0.0},
      {"1704067200", 1704067200.0},
      {"1704067200.25", 1704067200.25},
      {"'2024-01-01T00:00:00Z'", 1704067200.0},
      {"'2024-01-01T01:30:00.5+01:30'", 1704067200.5},
      {"'2023-12-31T19:00:00-05:00'", 1704067200.0},
      {"'2024-01-01t00:00:00z'", 1704067200.0},
      {"'2024-01-01 00:00:00Z'", 1704067200.0},
      {"'1969-12-31T23:59:59.000000001Z'", -0.999999999},
      {"'2023-12-31T23:59:60Z'", 1704067200.0},
      {"'2024-01-01T00:00:00'", 0.0},        // no offset
      {"'2024-01-01'", 0.0},
      {"'2024-02-30T00:00:00Z'", 0.0},       // no such day
      {"'2024-01-01T24:00:00Z'", 0.0},
      {"'2024-01-01T00:00:00.Z'", 0.0},      // fraction without digits
      {"'2024-01-01T00:00:00+0100'", 0.0},   // offset without colon
      {"'2024-01-01T00:00:00Z '", 0.0},      // trailing text
      {"' 2024-01-01T00:00:00Z'", 0.0},
      {"'yesterday'", 0.0},
      {"x'00ff'", 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(epoch_of(l.db(), c.sql), c.want) << c.sql;
  }
  // 2024-02-29T12:00:00Z is 1704067200 + 59 days × 86400 + 43200 = 1709208000; the fraction's
  // digits past the ninth do not change the result.
  EXPECT_EQ(parse_rfc3339("2024-02-29T12:00:00.123456789123Z"), 1709208000.123456789);
}

TEST(ShortRef, KeepsFirstEightAsciiAlphanumerics) {
  EXPECT_EQ(short_ref("859fdfbc-1234"), "859fdfbc");
  // Separators are dropped before counting: "a-b-c" gives "abc", and in "AB-cd_EF.gh9z" only the
  // first eight alphanumerics are kept, so "9z" goes. The bytes of "é" are not ASCII
  // alphanumerics, so "é1" gives "1".
  EXPECT_EQ(short_ref("a-b-c"), "abc");
  EXPECT_EQ(short_ref("AB-cd_EF.gh9z"), "ABcdEFgh");
  EXPECT_EQ(short_ref("é1"), "1");
  EXPECT_EQ(short_ref(""), "");
}

}  // namespace
}  // namespace ledger
