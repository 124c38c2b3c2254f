// Input an attacker or an accident can hand the binary: crafted project
// keys, FIFOs and devices where files belong, report lines that are not
// one JSON value, and names that only match under full Unicode casing.
// Each run must end in bounded time with a truthful answer, and a claim
// taken is never left behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "sanitized.h"
#include "system_probe.h"
#include "work_world.h"

namespace e2e {
namespace {

using Strings = std::vector<std::string>;
using Json = nlohmann::ordered_json;

const std::string kId = "859fdfbc-aaaa-bbbb";
const std::string kRef = "859fdfbc";
const std::string kReport = R"({"ok":true,"text":"done"})";

// The key the fleet tool derives from a path.
std::string key_of(std::string path) {
  for (char& c : path) {
    if (c == '/' || c == '.' || c == '_' || c == ' ') c = '-';
  }
  return path;
}

// `work` under an outer deadline, so that a hang fails the test quickly
// instead of holding CI; exit 124 means the deadline hit.
Result work_bounded(const WorkWorld& w, Strings args) {
  args.insert(args.begin(), {"60", Sandbox::agent_binary(), "work"});
  return w.sb.run_program("/usr/bin/timeout", args);
}

TEST(HostileInput, RepeatedTokensOverSelfLinksDecodeQuickly) {
  WorkWorld w;
  // Any user can make these two links; together with a key that repeats
  // the token they once made the directory search exponential.
  const std::string loop = w.sb.root() + "/loop";
  std::filesystem::create_directories(loop);
  std::filesystem::create_directory_symlink(".", loop + "/a");
  std::filesystem::create_directory_symlink(".", loop + "/a-a");
  std::string key = key_of(loop);
  for (int i = 0; i < 64; ++i) key += "-a";
  key += "-nowhere";
  w.goal(kId, {{"project_key", key}});
  w.engine(prints(kReport));

  auto r = work_bounded(w, {kRef, "--json"});
  ASSERT_EQ(r.code, 1) << r.err;
  const Json j = Json::parse(r.out);
  EXPECT_TRUE(j["failure"].get<std::string>().ends_with("does not exist — pass --cwd"))
      << j["failure"];
  EXPECT_EQ(j["released"], true);
  EXPECT_FALSE(w.sb.ran("kiln-agent"));
  EXPECT_EQ(text_of(w.goal_row(kId), "claimed_by_node"), "");
}

TEST(HostileInput, AKeyThatDecodesToTheRootIsRefused) {
  for (const std::string key : {"", "-", "/", "//"}) {
    WorkWorld w;
    w.goal(kId, {{"project_key", key}});
    w.engine(prints(kReport));
    auto r = w.work({kRef, "--json"});
    EXPECT_EQ(r.code, 1) << "key '" << key << "': " << r.err;
    const Json j = Json::parse(r.out);
    const std::string dir = key.starts_with('/') ? key : "/";
    EXPECT_EQ(j["failure"], "project directory " + dir + " (from key " + key +
                                ") is the file system's root — pass --cwd to say where to work")
        << key;
    EXPECT_EQ(j["released"], true) << key;
    EXPECT_FALSE(w.sb.ran("kiln-agent")) << key;
    EXPECT_EQ(text_of(w.goal_row(kId), "claimed_by_node"), "") << key;

    // Naming the directory is how such an item is worked.
    r = w.work({kRef, "--cwd", w.project});
    EXPECT_EQ(r.code, 0) << key << ": " << r.err;
    EXPECT_EQ(w.sb.cwd_of("kiln-agent"), w.project) << key;
  }
}

TEST(HostileInput, FifosDevicesAndHugeFilesReadAsMissing) {
  struct Case {
    std::string what;
    std::function<void(const std::string& path)> make;
  };
  const std::vector<Case> cases = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"/dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
  };
  for (const auto& c : cases) {
    WorkWorld w;
    w.sb.unset_env("KESTREL_NODE");
    w.sb.stub("hostname", "echo stub-host");
    const std::string config = w.sb.home() + "/.kestrel/config";
    std::filesystem::create_directories(config);
    c.make(config + "/node");
    c.make(config + "/registry.json");
    w.goal(kId);
    w.engine(prints(kReport));

    auto r = work_bounded(w, {kRef});
    EXPECT_EQ(r.code, 0) << c.what << ": " << r.err;
    EXPECT_EQ(text_of(w.goal_row(kId), "shipped_by"), "stub-host") << c.what;

    r = w.sb.run_program("/usr/bin/timeout", {"60", Sandbox::agent_binary(), "list", "--json"});
    EXPECT_EQ(r.code, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
  }

  // A node file far larger than any name falls through the same way.
  WorkWorld w;
  w.sb.unset_env("KESTREL_NODE");
  w.sb.stub("hostname", "echo stub-host");
  w.sb.write_file(w.sb.home() + "/.kestrel/config/node", std::string(1 << 20, 'n'));
  w.goal(kId);
  w.engine(prints(kReport));
  auto r = w.work({kRef});
  EXPECT_EQ(r.code, 0) << r.err.substr(0, 200);
  EXPECT_TRUE(text_of(w.goal_row(kId), "shipped_by") == "stub-host");
}

TEST(HostileInput, OnlyAWholeLineOfOneJsonValueIsAReportOrANotice) {
  struct Case {
    std::string what;
    std::string engine;  // sh printing the engine's output
    int status;
  };
  const std::vector<Case> cases = {
      {"NUL and junk after the report", R"(printf '{"ok":true,"text":"x"}\000junk\n')", 0},
      {"NUL inside the report line", R"(printf '{"ok":true,\000"text":"x"}\n')", 0},
      {"byte-order mark before the report", R"(printf '\357\273\277{"ok":true,"text":"x"}\n')", 0},
      {"byte-order mark before the notice",
       R"(printf '\357\273\277{"parked":{"action":"A","session":"S"}}\n')", 3},
      {"NUL and junk after the notice",
       R"(printf '{"parked":{"action":"A","session":"S"}}\000junk\n')", 3},
  };
  for (const auto& c : cases) {
    WorkWorld w;
    w.goal(kId);
    w.engine(c.engine + "\nexit " + std::to_string(c.status));
    auto r = w.work({kRef, "--json"});
    EXPECT_EQ(r.code, 1) << c.what << ": " << r.err;
    const Json j = Json::parse(r.out);
    EXPECT_EQ(j["closed"], false) << c.what;
    EXPECT_EQ(j["released"], true) << c.what;
    EXPECT_FALSE(j.contains("parked")) << c.what;
    // Without a report (exit 0) the failure says so; an exit of 3 without
    // a notice is an engine failure like any other.
    const std::string why = c.status == 0 ? "printed no JSON result" : "engine run failed: ";
    EXPECT_NE(j["failure"].get<std::string>().find(why), std::string::npos)
        << c.what << ": " << j["failure"];
    const Row row = w.goal_row(kId);
    EXPECT_EQ(text_of(row, "status"), "open") << c.what;
    EXPECT_EQ(text_of(row, "claimed_by_node"), "") << c.what;
  }
}

// Under an address-space limit the allocations that fail are the report's
// parse (work) and the prompt read from an endless stdin (run); either must
// end as a failure, and a claim taken must be handed back.
TEST(HostileInput, RunningOutOfMemoryFailsCleanlyAndHandsTheClaimBack) {
#if KESTREL_TEST_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  if (!address_space_limit_enforced()) GTEST_SKIP() << kNoAddressSpaceLimit;
  const std::string limited = "ulimit -v 400000; exec " + Sandbox::agent_binary() + " ";
  WorkWorld w;
  w.goal(kId);
  // A report line of 100 MB: held once as captured, parsing it needs more.
  w.engine(R"(printf '{"ok":true,"text":"'; head -c 100000000 /dev/zero | tr '\0' a; )"
           R"(printf '"}\n')");
  auto r = w.sb.run_program("/bin/sh", {"-c", limited + "work " + kRef + " --json"});
  ASSERT_EQ(r.code, 1) << r.err.substr(0, 400);
  const Json j = Json::parse(r.out);
  EXPECT_EQ(j["released"], true);
  EXPECT_EQ(j["failure"], "out of memory while working the item — the claim is handed back");
  const Row row = w.goal_row(kId);
  EXPECT_EQ(text_of(row, "status"), "open");
  EXPECT_EQ(text_of(row, "claimed_by_node"), "");

  w.sb.stub("claude", "echo never");
  // An endless prompt stops at the cap on standard input, well inside the
  // limit.
  r = w.sb.run_program("/bin/sh", {"-c", limited + "run claude - < /dev/zero"});
  EXPECT_EQ(r.code, 2) << r.err.substr(0, 400);
  EXPECT_TRUE(r.err.starts_with("kestrel-agent: the prompt on standard input is over 16 MiB"))
      << r.err.substr(0, 400);
  EXPECT_FALSE(w.sb.ran("claude"));
}

TEST(HostileInput, FinalSigmaLowersLikeAnyOtherLetter) {
  WorkWorld w;
  w.sb.write_file(w.sb.home() + "/.kestrel/config/registry.json", R"({"lanes": [
    {"name": "ΟΔΟΣ", "model": "qwen3.8-max", "route": "modelstudio-token-plan",
     "harness": "kiln-agent", "aliases": ["ΣΟΦΟΣ ΛΟΓΟΣ"]}]})");
  w.sb.stub("kiln-agent", "echo lane-answer");
  w.sb.set_env("BAILIAN_TOKEN_PLAN_API_KEY", "tp-key");
  for (const std::string name : {"οδος", "ΟΔΟΣ", "Οδος", "σοφος λογος", "ΣΟΦΟΣ ΛΟΓΟΣ"}) {
    auto r = w.sb.run({"run", "--lane", name, "q"});
    EXPECT_EQ(r.code, 0) << name << ": " << r.err;
    EXPECT_EQ(r.out, "lane-answer\n") << name;
  }
}

}  // namespace
}  // namespace e2e
