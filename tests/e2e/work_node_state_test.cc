// What `work` keeps on the node between runs: one run lock per node and
// item of one ledger, however the ledger's location is spelled and
// whatever the run's environment; kept reports that a rerun finds whatever
// its session store, and that go once their item has moved on; both in a
// directory nobody else may touch. On both backends (the test pass with a
// server runs them again).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "work_world.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const char* const kCleanReport = R"({"ok":true,"text":"done"})";

std::string percent_encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Another spelling of the world's ledger, and what else a run may differ in.
struct Spelling {
  std::string name;
  std::string ledger;
  std::map<std::string, std::string> env = {};
  std::vector<std::string> unset = {};
};

std::vector<Spelling> spellings(const WorkWorld& w) {
  const std::string other_home = w.sb.root() + "/other-fleet-home";
  std::vector<Spelling> out = {
      {"another KESTREL_HOME", w.ledger, {{"KESTREL_HOME", other_home}}},
      {"no HOME (cron, env -i)", w.ledger, {}, {"HOME"}},
  };
  if (on_server()) {
    // postgresql:///kestrel?host=DIR&user=postgres&options=...
    const std::string after_scheme = w.ledger.substr(std::string("postgresql://").size());
    const std::string query = w.ledger.substr(w.ledger.find('?') + 1);
    const std::string rest = query.substr(query.find('&') + 1);  // user=...&options=...
    out.push_back({"postgres:// for postgresql://", "postgres://" + after_scheme});
    out.push_back({"the default port spelled out", w.ledger + "&port=5432"});
    out.push_back({"one more option", w.ledger + "&application_name=cron-run"});
    out.push_back({"the host in the authority",
                   "postgresql://" + percent_encoded(server_dir()) + "/kestrel?" + rest});
    out.push_back({"the database as a parameter",
                   "postgresql://?dbname=kestrel&host=" + server_dir() + "&" + rest});
  } else {
    const std::string link = w.sb.root() + "/link.db";
    fs::create_symlink(w.ledger, link);
    out.push_back({"a relative path", "ledger.db"});  // runs start in root()
    out.push_back({"a link to the file", link});
    out.push_back({"dot segments", w.sb.root() + "/./proj/../ledger.db"});
  }
  return out;
}

// An engine that says it started (its verb's process id in `started`) and
// works until `go` appears; a run that finds `started` already there does
// not wait.
void waiting_engine(WorkWorld& w, const std::string& started, const std::string& go) {
  w.engine("if [ ! -e '" + started + "' ]; then echo \"$PPID\" > '" + started +
           ".tmp' && mv '" + started + ".tmp' '" + started + "'\nfor i in $(seq 300); do [ -e '" +
           go + "' ] && break; sleep 0.1; done\nfi\n" + prints(kCleanReport));
}

// However the second run names the ledger and whatever its environment,
// it finds the first run's lock: one engine run, the second ends at once.
TEST(WorkNodeState, OneItemRunsOnceWhateverTheLedgersSpellingOrTheRunsEnvironment) {
  WorkWorld w;
  const std::string started = w.sb.root() + "/started";
  const std::string go = w.sb.root() + "/go";
  waiting_engine(w, started, go);
  const std::vector<Spelling> cases = spellings(w);
  int runs = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Spelling& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "spelt" + std::to_string(i);
    w.goal(id);
    fs::remove(started);
    fs::remove(go);
    Result first;
    std::thread run([&] { first = w.work({id}); });
    if (!wait_for_file(started)) {
      run.join();
      FAIL() << "the engine never started: " << first.err;
    }
    std::string pid;
    std::istringstream(w.sb.read_file(started)) >> pid;
    // The first run has its environment: the second's may now differ.
    w.sb.set_env("KESTREL_LEDGER", c.ledger);
    for (const auto& [name, value] : c.env) w.sb.set_env(name, value);
    for (const std::string& name : c.unset) w.sb.unset_env(name);
    const Result second = w.work({id});
    w.sb.set_env("KESTREL_LEDGER", w.ledger);
    for (const auto& [name, value] : c.env) w.sb.unset_env(name);
    w.sb.set_env("HOME", w.sb.home());
    w.sb.write_file(go, "");
    run.join();
    EXPECT_EQ(second.code, 2) << second.err;
    EXPECT_EQ(lines(second.err).back(),
              "kestrel-agent: not working " + id +
                  ": it is being worked on this node by another run (process " + pid +
                  ") — wait for that run to end");
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(w.sb.run_count("kiln-agent"), ++runs);
    EXPECT_EQ(text_of(w.goal_row(id), "status"), "met");
  }
}

// Two ledgers (two files, or two schemas of the server) each hold an item
// of the same id: they are two items, and one node works both at once.
TEST(WorkNodeState, SameIdItemsOfTwoLedgersRunAtOnce) {
  WorkWorld w;
  const std::string started = w.sb.root() + "/started";
  const std::string go = w.sb.root() + "/go";
  waiting_engine(w, started, go);
  const std::string id = "g-same-id";
  w.goal(id);
  fs::create_directories(w.sb.root() + "/second");
  const std::string second_ledger = new_ledger_location(w.sb.root() + "/second");
  create_ledger(second_ledger);
  insert_goal(second_ledger, {{"id", id}, {"project_key", w.project}, {"text", "task"}});

  Result first;
  std::thread run([&] { first = w.work({id}); });
  if (!wait_for_file(started)) {
    run.join();
    FAIL() << "the engine never started: " << first.err;
  }
  w.sb.set_env("KESTREL_LEDGER", second_ledger);
  const Result second = w.work({id});
  w.sb.set_env("KESTREL_LEDGER", w.ledger);
  w.sb.write_file(go, "");
  run.join();
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(w.sb.run_count("kiln-agent"), 2);
  EXPECT_EQ(text_of(read_row(second_ledger, "project_goals", id), "status"), "met");
  EXPECT_EQ(text_of(w.goal_row(id), "status"), "met");
}

// With no HOME and no runtime directory named (cron, `env -i`), the locks
// live in this user's directory under /var/tmp, made private.
TEST(WorkNodeState, WithoutHomeTheLocksLiveInAPrivateDirectoryOfTheMachines) {
  WorkWorld w;
  w.goal("g-homeless");
  w.engine(prints(kCleanReport));
  w.sb.unset_env("HOME");
  w.sb.unset_env("KESTREL_RUNTIME_DIR");
  const Result r = w.work({"g-homeless"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(text_of(w.goal_row("g-homeless"), "status"), "met");
  struct stat st;
  const std::string dir = "/var/tmp/kestrel-" + std::to_string(::geteuid());
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// A directory other users may write in could hold a planted report, or
// lose a held lock's file to one of them: refused before the claim, the
// engine never started.
TEST(WorkNodeState, AStateDirectoryOpenToOtherUsersIsRefused) {
  for (const fs::perms open : {fs::perms::all, fs::perms::owner_all | fs::perms::group_exec}) {
    WorkWorld w;
    w.goal("opendir");
    w.engine(prints(kCleanReport));
    const std::string dir = w.sb.state_dir();
    fs::create_directories(dir);
    fs::permissions(dir, open, fs::perm_options::replace);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(open));
    SCOPED_TRACE(mode);
    const Result r = w.work({"opendir"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(lines(r.err).back(),
              "kestrel-agent: not working opendir: cannot take this node's run lock: " + dir +
                  " is open to other users (mode " + mode +
                  ") — this program keeps its files only in a directory of its own; run chmod "
                  "700 on it once nobody else's files are in it");
    EXPECT_FALSE(w.sb.ran("kiln-agent"));
    EXPECT_EQ(text_of(w.goal_row("opendir"), "claimed_by_node"), "");
  }
}

// Reports kept while the ledger refused every close (a writer holding it
// past the outcome window) are dropped by the next run on that ledger once
// their item has moved on: closed or claimed by another node, handed back.
// The one whose item this node still claims stays, and a rerun with
// another session store and fleet home writes it without the engine.
TEST(WorkNodeState, KeptReportsGoWithTheirClaimAndAreFoundWhateverTheStore) {
  WorkWorld w;
  w.sb.set_env("KESTREL_OUTCOME_WINDOW", "1");
  w.sb.set_env("KESTREL_LEDGER_TIMEOUT", "2");  // a server's statement gives up long before
  const std::string go = w.sb.root() + "/go";
  w.engine("touch '" + w.sb.root() + "/started.'$$\nfor i in $(seq 300); do [ -e '" + go +
           "' ] && break; sleep 0.1; done\n" + prints(kCleanReport));
  const std::vector<std::string> ids = {"closed", "handback", "taken", "ours"};
  for (const std::string& id : ids) w.goal(id);

  std::vector<Result> results(ids.size());
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    runs.emplace_back([&, i] {
      results[i] = w.work({ids[i], "--db", w.sb.root() + "/store-" + ids[i] + "/agent.db"});
    });
  }
  const auto all_started = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(w.sb.root())) {
      n += entry.path().filename().string().starts_with("started.") ? 1 : 0;
    }
    return n == ids.size();
  };
  for (int i = 0; i < 300 && !all_started(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Every close meets a writer that holds the ledger well past its wait
  // and the outcome window.
  const std::string holding = w.sb.root() + "/holding";
  const std::string lock = on_server() ? "BEGIN; LOCK TABLE project_goals IN EXCLUSIVE MODE;"
                                       : "BEGIN IMMEDIATE;";
  const std::string script = "(echo \"" + lock + "\"; sleep 0.5; touch '" + holding +
                             "'; sleep 9; echo 'COMMIT;') | " + sql_shell_reading_stdin(w.ledger);
  Result writer;
  std::thread hold([&] { writer = w.sb.run_program("/bin/sh", {"-c", script}); });
  const bool held = wait_for_file(holding);
  w.sb.write_file(go, "");
  for (std::thread& t : runs) t.join();
  hold.join();
  ASSERT_TRUE(held);
  ASSERT_EQ(writer.code, 0) << writer.err;
  for (const Result& r : results) ASSERT_EQ(r.code, 1) << r.err;
  ASSERT_EQ(kept_reports(w.sb), ids.size());

  exec_sql(w.ledger,
           "UPDATE project_goals SET status = 'met', claimed_by_node = 'node-b', shipped_by = "
           "'node-b' WHERE id = 'closed'");
  exec_sql(w.ledger,
           "UPDATE project_goals SET claimed_by_node = '', claimed_at = '' WHERE id = "
           "'handback'");
  exec_sql(w.ledger, "UPDATE project_goals SET claimed_by_node = 'node-b' WHERE id = 'taken'");
  w.goal("next");
  const Result next = w.work({"next"});
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(kept_reports(w.sb), 1u);

  const int engine_runs = w.sb.run_count("kiln-agent");
  w.sb.set_env("KESTREL_HOME", w.sb.root() + "/other-fleet-home");
  const Result rerun = w.work({"ours", "--db", w.sb.root() + "/another-store.db"});
  ASSERT_EQ(rerun.code, 0) << rerun.err;
  EXPECT_NE(rerun.err.find("writing the outcome kept from an earlier run of ours — the engine "
                           "is not run again"),
            std::string::npos)
      << rerun.err;
  EXPECT_EQ(w.sb.run_count("kiln-agent"), engine_runs);
  EXPECT_EQ(text_of(w.goal_row("ours"), "status"), "met");
  EXPECT_EQ(kept_reports(w.sb), 0u);
}

// A kept report is on disk before it counts: the temporary file is synced,
// then renamed into place, then the directory synced. Seen through a
// preloaded library that records the calls in order.
TEST(WorkNodeState, AKeptReportIsSyncedThenRenamedThenItsDirectorySynced) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "the trace names descriptors through /proc";
  WorkWorld w;
  w.goal("g-synced");
  w.engine(prints(kCleanReport));
  const std::string trace = w.sb.root() + "/trace";
  w.sb.set_env("LD_PRELOAD", KESTREL_SYNC_SHIM);
  w.sb.set_env("KESTREL_SHIM_TRACE", trace);
  w.sb.set_env("ASAN_OPTIONS", "verify_asan_link_order=0");
  const Result r = w.work({"g-synced"});
  ASSERT_EQ(r.code, 0) << r.err;

  const std::vector<std::string> calls = lines(w.sb.read_file(trace));
  const std::string dir = fs::canonical(w.sb.state_dir()).string();
  std::size_t renamed = calls.size();
  std::string temp;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::istringstream words(calls[i]);
    std::string call, from, to;
    words >> call >> from >> to;
    if (call == "rename" && to.starts_with(dir + "/") && to.ends_with(".json")) {
      renamed = i;
      temp = from;
      break;
    }
  }
  ASSERT_LT(renamed, calls.size()) << "no report was renamed into " << dir << ":\n"
                                   << w.sb.read_file(trace);
  const auto synced = [&](const std::string& path, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (calls[i] == "fsync " + path) return true;
    }
    return false;
  };
  EXPECT_TRUE(synced(temp, 0, renamed)) << w.sb.read_file(trace);
  EXPECT_TRUE(synced(dir, renamed + 1, calls.size())) << w.sb.read_file(trace);
}

}  // namespace
}  // namespace e2e
