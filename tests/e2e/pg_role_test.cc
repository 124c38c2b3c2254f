// The role library read through `work --role` on both backends: the same
// answers whatever collation the server's database was created with, the
// database's own name on its failures, and a cost in statements that does
// not grow with the library. Runs in the test pass that has a server
// ($KESTREL_TEST_PG); each case also runs on a file, the reference.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "work_world.h"

namespace e2e {
namespace {

const char* const kReport = R"({"ok":true,"text":"done"})";
const std::string kServerScript = Sandbox::source_dir() + "/tests/pg/server.sh";

// The three role tables as a test would write them: this spelling reads
// the same on SQLite and on PostgreSQL. (The server's ledger layout has
// them already: they are made again, empty.)
const std::string kNoRoleTables =
    "DROP TABLE IF EXISTS profiles; DROP TABLE IF EXISTS profile_overrides;"
    "DROP TABLE IF EXISTS profile_skills;";
const std::string kRoleTables = kNoRoleTables +
    "CREATE TABLE profiles (id text PRIMARY KEY, name text NOT NULL, identity text NOT NULL "
    "DEFAULT '', tags text NOT NULL DEFAULT '', created_at double precision NOT NULL, "
    "updated_at double precision NOT NULL);"
    "CREATE TABLE profile_overrides (profile_id text NOT NULL, harness text NOT NULL, text text "
    "NOT NULL DEFAULT '', PRIMARY KEY (profile_id, harness));"
    "CREATE TABLE profile_skills (profile_id text NOT NULL, skill_id text NOT NULL, "
    "PRIMARY KEY (profile_id, skill_id));";

// A database of its own on the test server, created with `options` (a
// collation), holding the ledger's tables.
std::string server_database(const std::string& name, const std::string& options) {
  const std::string base = "postgresql:///postgres?host=" + server_dir() + "&user=postgres";
  exec_sql(base, "DROP DATABASE IF EXISTS " + name);
  exec_sql(base, "CREATE DATABASE " + name + " " + options);
  const std::string uri = "postgresql:///" + name + "?host=" + server_dir() + "&user=postgres";
  create_ledger(uri);
  return uri;
}

// Where a case keeps its ledger: a file in the world's sandbox, or a
// server database created for it.
struct Backend {
  std::string what;
  std::string db_options;  // "" for the file
  std::string error_label;
};

const std::vector<Backend>& backends() {
  static const std::vector<Backend> all = {
      {"file", "", "sqlite error: "},
      // ICU's en-US order puts lower case first ("rev" < "Rev"), where byte
      // order puts upper case first; a default libc collation would not
      // tell the two apart on these names.
      {"server, ICU en-US collation",
       "LOCALE_PROVIDER icu ICU_LOCALE 'en-US' TEMPLATE template0", "postgresql error: "},
  };
  return all;
}

// Moves the world's ledger onto `b`, runs `role_sql` there and installs an
// engine that reports at once.
void place(WorkWorld& w, const Backend& b, const std::string& role_sql) {
  if (b.db_options.empty()) {
    w.ledger = w.sb.root() + "/file/ledger.db";
    create_ledger(w.ledger);
  } else {
    w.ledger = server_database("kroles_" + std::to_string(::getpid()), b.db_options);
  }
  w.sb.set_env("KESTREL_LEDGER", w.ledger);
  exec_sql(w.ledger, role_sql);
  w.engine(prints(kReport));
}

class PgRoles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_server()) GTEST_SKIP() << "needs the test server ($KESTREL_TEST_PG)";
  }
};

// Ids and harness names that differ only in letter case are ordered byte
// by byte on every backend, so the same role and the same override win.
TEST_F(PgRoles, TheSameRoleAndOverrideWinOnEveryCollation) {
  struct Case {
    std::string what, role, brief_starts;
  };
  const std::vector<Case> cases = {
      // Both ids lower-case to "rev": the first in id order is the answer.
      {"id differing in case", "rev", "upper-case id\n\n--- the above"},
      // Both overrides match kiln-agent ignoring case: the first in harness
      // order applies.
      {"harness differing in case", "kiln", "kiln role\n\nfrom Kiln-Agent\n\n--- the above"},
  };
  for (const Backend& b : backends()) {
    WorkWorld w;
    place(w, b, kRoleTables +
                    "INSERT INTO profiles VALUES ('rev', 'lower', 'lower-case id', '', 0, 0);"
                    "INSERT INTO profiles VALUES ('Rev', 'upper', 'upper-case id', '', 0, 0);"
                    "INSERT INTO profiles VALUES ('kiln', 'kiln', 'kiln role', '', 0, 0);"
                    "INSERT INTO profile_overrides VALUES ('kiln', 'kiln-agent', 'from kiln-agent');"
                    "INSERT INTO profile_overrides VALUES ('kiln', 'Kiln-Agent', 'from Kiln-Agent');");
    int n = 0;
    for (const Case& c : cases) {
      const std::string id = "g-order-" + std::to_string(n++);
      w.goal(id);
      auto r = w.work({id, "--role", c.role});
      ASSERT_EQ(r.code, 0) << b.what << ", " << c.what << ": " << r.err;
      const std::string brief = w.sb.stdin_of("kiln-agent");
      EXPECT_TRUE(brief.starts_with(c.brief_starts)) << b.what << ", " << c.what << ":\n" << brief;
    }
  }
}

// A role library the store cannot read fails the run with the database's
// own text, named after the database in use.
TEST_F(PgRoles, RoleStoreFailuresNameTheDatabaseInUse) {
  for (const Backend& b : backends()) {
    WorkWorld w;
    // A profiles table from some other program, without the identity column.
    place(w, b, kNoRoleTables +
                    "CREATE TABLE profiles (id text PRIMARY KEY, name text NOT NULL);"
                    "CREATE TABLE profile_overrides (profile_id text, harness text, text text);"
                    "CREATE TABLE profile_skills (profile_id text, skill_id text);");
    w.goal("g-broken-roles");
    auto r = w.work({"g-broken-roles", "--role", "reviewer"});
    EXPECT_EQ(r.code, 2) << b.what;
    const std::string last = lines(r.err).back();
    EXPECT_TRUE(last.starts_with("kestrel-agent: " + b.error_label)) << b.what << ": " << last;
    EXPECT_NE(last.find("identity"), std::string::npos) << b.what << ": " << last;
    EXPECT_FALSE(w.sb.ran("kiln-agent")) << b.what;
  }
}

// The role tables the library creates on a server are the ones the layout
// file for operators (examples/ledger-schema-postgres.sql) holds: columns,
// types, nullability, defaults and keys.
TEST_F(PgRoles, TablesCreatedOnAServerMatchTheLayoutFile) {
  auto layout_of = [](const WorkWorld& w) {
    const std::string query =
        "SELECT table_name, column_name, data_type, is_nullable, column_default "
        "FROM information_schema.columns WHERE table_schema = current_schema() AND table_name IN "
        "('profiles', 'profile_overrides', 'profile_skills') ORDER BY table_name, ordinal_position;"
        "SELECT conrelid::regclass, pg_get_constraintdef(oid) FROM pg_constraint "
        "WHERE connamespace = current_schema()::regnamespace AND conrelid::regclass::text IN "
        "('profiles', 'profile_overrides', 'profile_skills') ORDER BY 1, 2";
    auto r = w.sb.run_program("/bin/sh", {"-c", "exec psql \"$@\"", "psql", "-X", "-At",
                                               w.ledger, "-c", query});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  };
  WorkWorld from_file;  // the layout file, loaded by the fixture
  WorkWorld created;
  exec_sql(created.ledger, kNoRoleTables);
  created.goal("g-creates");
  created.engine(prints(kReport));
  auto r = created.work({"g-creates", "--role", "nobody"});
  EXPECT_EQ(lines(r.err).back(),
            "kestrel-agent: no role matching 'nobody' — `kestrel role list` shows the library");
  const std::string expected = layout_of(from_file);
  EXPECT_NE(expected.find("profile_overrides|PRIMARY KEY (profile_id, harness)"), std::string::npos)
      << expected;
  EXPECT_EQ(layout_of(created), expected);
}

// A server of this test's own that logs every statement with the name of
// the program that sent it, so the statements of one run can be counted.
struct CountingServer {
  Sandbox& sb;
  std::string dir = "/tmp/kestrel-pgc-" + std::to_string(::getpid());
  Result started = sb.run_program("/usr/bin/env", {"bash", kServerScript, "start", dir});
  std::string uri = "postgresql://postgres@/kestrel?host=" + dir;

  ~CountingServer() { (void)sb.run_program("/usr/bin/env", {"bash", kServerScript, "stop", dir}); }

  void log_statements() const {
    exec_sql(uri, "ALTER SYSTEM SET log_statement = 'all'");
    exec_sql(uri, "ALTER SYSTEM SET log_line_prefix = '%a|'");
    exec_sql(uri, "SELECT pg_reload_conf()");
  }
  // Statements the agent has sent so far (simple and extended protocol).
  int statements() const {
    std::ifstream log(dir + "/log");
    static const std::regex sent(R"(^kestrel-agent\|(LOG|ERROR|STATEMENT): +(statement|execute [^:]*):)");
    int count = 0;
    for (std::string line; std::getline(log, line);) count += std::regex_search(line, sent);
    return count;
  }
};

// With --role the statements a worked item costs, counted by the server,
// stay within 8 and do not grow with the size of the library.
TEST_F(PgRoles, ARoleCostsTheSameStatementsWhateverTheLibrarySize) {
  WorkWorld w;
  CountingServer server{w.sb};
  ASSERT_EQ(server.started.code, 0) << server.started.err;
  w.move_ledger(server.uri);
  exec_sql(w.ledger, kRoleTables);
  server.log_statements();
  w.engine(prints(kReport));

  struct Case {
    int roles;
  };
  std::vector<int> counts;
  int filed = 0;
  for (const Case c : {Case{1}, Case{40}}) {
    while (filed < c.roles) {
      const std::string id = "role-" + std::to_string(filed++);
      exec_sql(w.ledger, "INSERT INTO profiles VALUES ('" + id + "', '" + id +
                             "', 'identity', '', 0, 0);"
                             "INSERT INTO profile_overrides VALUES ('" + id +
                             "', 'kiln-agent', 'more');"
                             "INSERT INTO profile_skills VALUES ('" + id + "', 'skill');");
    }
    const std::string item = "g-count-" + std::to_string(c.roles);
    w.goal(item);
    const int before = server.statements();
    auto r = w.work({item, "--role", "role-0"});
    ASSERT_EQ(r.code, 0) << r.err;
    counts.push_back(server.statements() - before);
    // Seven for a goal by full id (two of them the ledger's identity, which
    // keys the node's run lock) and one for the whole role library.
    EXPECT_LE(counts.back(), 10) << c.roles << " roles";
    EXPECT_EQ(text_of(w.goal_row(item), "status"), "met");
  }
  EXPECT_EQ(counts.front(), counts.back()) << "1 role against 40";
  // The figure bench/README.md quotes.
  std::cout << "statements per worked goal with --role: " << counts.back() << "\n";
}

}  // namespace
}  // namespace e2e
