/*
 * Tests the role store against a fresh ledger per test. The fixture creates the tables through
 * ensure_schema and inserts profiles and overrides with plain SQL, so each test checks what the
 * store reads back rather than how it writes. The tests cover four things: resolve's order of
 * exact id, then id prefix, then name; list_all's byte ordering and its dropping of orphan rows;
 * Role::resolved's joining of identity and override; and the Database error a read-only ledger
 * gives.
 */
#include "role/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "ledger/test_ledger.h"

namespace role {
namespace {

// `ledger` is declared before `db` so that it is built first; `db` is a reference into it and
// would dangle if the order were swapped.
struct RoleLibrary : ::testing::Test {
  ledger::testing::TestLedger ledger;
  ledger::Connection& db = ledger.db();

  // Calls ensure_schema itself, so a test may add a role before anything else has touched the
  // tables. Tags and both times are fixed at 't', 1.5 and 2.5, which
  // ListsRolesWithOverridesAndSkillsInOrder checks. An ASSERT failure only leaves this helper, not
  // the test.
  void add(const std::string& id, const std::string& name, const std::string& identity = "") {
    ASSERT_TRUE(ensure_schema(db));
    auto stmt = db.prepare(
        "INSERT INTO profiles (id, name, identity, tags, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 't', 1.5, 2.5)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, id));
    ASSERT_TRUE(stmt->bind_text(2, name));
    ASSERT_TRUE(stmt->bind_text(3, identity));
    ASSERT_TRUE(stmt->run());
  }
  // Does not create the tables, so it needs an earlier add. The INSERT has no column list and so
  // relies on the column order profile_id, harness, text.
  void add_override(const std::string& id, const std::string& harness, const std::string& text) {
    auto stmt = db.prepare("INSERT INTO profile_overrides VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, id));
    ASSERT_TRUE(stmt->bind_text(2, harness));
    ASSERT_TRUE(stmt->bind_text(3, text));
    ASSERT_TRUE(stmt->run());
  }

  // Folds success and failure into one string, the resolved id or the error's message, so a single
  // EXPECT_EQ checks either outcome.
  std::string resolved_id(std::string_view reference) {
    auto role = resolve(db, reference);
    return role ? role->id : role.error().message();
  }
};

// The first call reports true because the tables were missing, and the second reports false. An
// empty library then resolves nothing and gives the NotFound message.
TEST_F(RoleLibrary, MissingTablesAreCreatedAndReadAsEmpty) {
  auto created = ensure_schema(db);
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  EXPECT_FALSE(ensure_schema(db).value());
  EXPECT_EQ(resolved_id("anything"),
            "no role matching 'anything' — `kestrel role list` shows the library");
}

// The tables are defined once for every backend; on a file they come out
// exactly as the role commands of the fleet tool create them.
TEST_F(RoleLibrary, FileTablesAreTheLibrarysOwnLayout) {
  ASSERT_TRUE(ensure_schema(db));
  auto stmt = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name IN "
                         "('profiles', 'profile_overrides', 'profile_skills') ORDER BY rowid");
  ASSERT_TRUE(stmt);
  std::string created;
  while (stmt->step().value_or(false)) created += stmt->column_text(0) + ";\n";
  EXPECT_EQ(created, R"(CREATE TABLE profiles (
    id         TEXT PRIMARY KEY,
    name       TEXT NOT NULL,
    identity   TEXT NOT NULL DEFAULT '',
    tags       TEXT NOT NULL DEFAULT '',
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
);
CREATE TABLE profile_overrides (
    profile_id TEXT NOT NULL,
    harness    TEXT NOT NULL,
    text       TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (profile_id, harness)
);
CREATE TABLE profile_skills (
    profile_id TEXT NOT NULL,
    skill_id   TEXT NOT NULL,
    PRIMARY KEY (profile_id, skill_id)
);
)");
}

// "review" is no exact id but is a prefix of both reviewer ids, so it is ambiguous. "docs writer"
// starts no id and matches the name "Docs Writer" ignoring case. "SHARED" matches the two names
// "Shared" and "shared".
TEST_F(RoleLibrary, ResolvesByExactIdThenPrefixThenName) {
  add("reviewer", "Reviewer");
  add("reviewer-strict", "Strict");
  add("writer", "Docs Writer");
  add("w2", "Shared");
  add("w3", "shared");
  EXPECT_EQ(resolved_id("reviewer"), "reviewer");
  EXPECT_EQ(resolved_id("REVIEWER"), "reviewer");
  EXPECT_EQ(resolved_id("reviewer-s"), "reviewer-strict");
  EXPECT_EQ(resolved_id("review"), "'review' matches more than one role; use the full id");
  EXPECT_EQ(resolved_id("docs writer"), "writer");
  EXPECT_EQ(resolved_id("SHARED"), "'SHARED' matches more than one role; use the full id");
  // A prefix shared by two ids stays ambiguous although it is also a name.
  add("strictly-a", "x");
  add("strictly-b", "y");
  add("name-only", "strictly");
  EXPECT_EQ(resolved_id("strictly"), "'strictly' matches more than one role; use the full id");
  // Every id starts with the empty string, so with several roles "" is ambiguous.
  EXPECT_EQ(resolved_id(""), "'' matches more than one role; use the full id");
}

TEST_F(RoleLibrary, EmptyReferenceResolvesASingleRole) {
  add("only", "Only");
  // With one role, "" is a unique prefix and resolves to it.
  EXPECT_EQ(resolved_id(""), "only");
}

TEST_F(RoleLibrary, ListsRolesWithOverridesAndSkillsInOrder) {
  add("b-role", "B");
  add("a-role", "A", "identity");
  add_override("a-role", "zeta", "z");
  add_override("a-role", "alpha", "a");
  ledger.exec("INSERT INTO profile_skills VALUES ('a-role', 's2'), ('a-role', 's1')");
  // Rows of a role that does not exist belong to nobody.
  add_override("a-rol", "alpha", "orphan");
  ledger.exec("INSERT INTO profile_skills VALUES ('c-role', 's0')");
  // The query orders rows by owner. "a-rol" sorts before every role, so its override arrives while
  // no role has been read and is skipped. "c-role" sorts after "b-role", so its skill meets a last
  // role with another id and is skipped.
  auto roles = list_all(db);
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 2u);
  const Role& a = roles->front();
  EXPECT_EQ(a.id, "a-role");
  EXPECT_EQ(a.tags, "t");
  EXPECT_EQ(a.created_at, 1.5);
  EXPECT_EQ(a.updated_at, 2.5);
  // zeta and alpha were inserted in that order, and s2 before s1; both come back sorted by the
  // query's ORDER BY.
  EXPECT_EQ(a.overrides, (std::vector<std::pair<std::string, std::string>>{{"alpha", "a"},
                                                                          {"zeta", "z"}}));
  EXPECT_EQ(a.skills, (std::vector<std::string>{"s1", "s2"}));
}

TEST(RoleResolved, AppendsTheFirstMatchingNonBlankOverride) {
  Role role;
  role.identity = "  You review.\n\n";
  // Only trailing whitespace is trimmed, so the leading spaces of the identity stay.
  EXPECT_EQ(role.resolved(std::nullopt), "  You review.");
  role.overrides = {{"Kiln-Agent", "  Use the ledger.  "}, {"kiln-agent", "later"}};
  // "Kiln-Agent" matches ignoring case and is trimmed on both sides; "later" is never reached.
  EXPECT_EQ(role.resolved("kiln-agent"), "  You review.\n\nUse the ledger.");
  EXPECT_EQ(role.resolved("other"), "  You review.");
  // A blank first match ends the search.
  role.overrides = {{"KILN-AGENT", " \n"}, {"kiln-agent", "later"}};
  // " \n" trims to nothing, so nothing is appended, and the loop's break keeps "later" from being
  // used.
  EXPECT_EQ(role.resolved("kiln-agent"), "  You review.");
}

TEST(RoleStoreErrors, ReadOnlyLedgerWithoutTablesFailsAsDatabaseError) {
  ledger::testing::TestLedger ledger;
  // This handle cannot write, and ensure_schema must create the missing tables. SQLite refuses,
  // and the message is led by the database name.
  auto ro = ledger::open_sqlite(ledger.path(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(ro);
  auto created = ensure_schema(*ro);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "sqlite error: attempt to write a readonly database");
}

}  // namespace
}  // namespace role
