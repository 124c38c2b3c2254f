// How children are started, stopped and cleaned up when the surroundings
// are hostile: standard streams closed, relative PATH entries, texts that
// cannot be passed whole, and programs the list and the run must agree on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sanitized.h"
#include "system_probe.h"
#include "work_world.h"

namespace e2e {
namespace {

using Strings = std::vector<std::string>;
using Json = nlohmann::ordered_json;

// Runs the binary through sh with `redirect` applied, e.g. "<&-".
Result run_redirected(const Sandbox& sb, const std::string& redirect, Strings args) {
  args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" " + redirect, Sandbox::agent_binary()});
  return sb.run_program("/bin/sh", args);
}

TEST(Children, AClosedStandardStreamDoesNotBreakTheWorkingDirectory) {
  for (const std::string redirect : {"<&-", ">&-", "2>&-", "<&- >&- 2>&-"}) {
    Sandbox sb;
    sb.stub("claude", "echo answer");
    const std::string dir = sb.root() + "/work dir";
    sb.write_file(dir + "/.keep", "");
    const Result r = run_redirected(sb, redirect, {"run", "claude", "--cwd", dir, "hi"});
    EXPECT_EQ(r.code, 0) << redirect << ": " << r.err;
    EXPECT_EQ(sb.cwd_of("claude"), dir) << redirect;
    EXPECT_EQ(sb.stdin_of("claude"), "hi") << redirect;
  }
}

// An empty PATH entry means the caller's directory; the program found there
// must be the one started, not a namesake in the child's directory.
TEST(Children, TheProgramFoundIsTheProgramStarted) {
  for (const std::string path_tail : {":/usr/bin:/bin", "/usr/bin:/bin:", "/usr/bin:.:/bin"}) {
    Sandbox sb;
    const std::string caller = sb.root() + "/caller";
    const std::string project = sb.root() + "/project";
    sb.stub_at(caller + "/kiln-agent", "kiln-agent", "echo installed");
    sb.write_file(project + "/kiln-agent", "#!/bin/sh\necho planted\n", 0755);
    sb.set_env("PATH", path_tail);
    const Result r = sb.run({"run", "kiln-agent", "--cwd", project, "--json", "hi"}, std::nullopt,
                            caller);
    ASSERT_EQ(r.code, 0) << path_tail << ": " << r.err;
    const Json j = Json::parse(r.out);
    EXPECT_EQ(j["output"], "installed") << path_tail;
    EXPECT_EQ(j["program"], caller + "/kiln-agent") << path_tail;
  }
}

// Whatever `list` says about a program is what `run` then does.
TEST(Children, ListSaysInstalledExactlyWhenRunStartsIt) {
  struct Case {
    std::string where;  // under HOME
    int mode;
  };
  const std::vector<Case> cases = {
      {".npm-global/bin", 0755}, {".local/bin", 0644}, {".cargo/bin", 0755}, {".local/bin", 0755}};
  for (const Case& c : cases) {
    Sandbox sb;
    sb.set_env("BAILIAN_TOKEN_PLAN_API_KEY", "tp-key");
    sb.write_file(sb.home() + "/.kestrel/config/registry.json", R"({"lanes": [
      {"name": "qwen-max", "model": "qwen3.8-max", "route": "modelstudio-token-plan",
       "harness": "kiln-agent"}]})");
    sb.write_file(sb.home() + "/" + c.where + "/kiln-agent", "#!/bin/sh\necho ran\n", c.mode);
    const Result list = sb.run({"list", "--json"});
    ASSERT_EQ(list.code, 0) << list.err;
    const Json j = Json::parse(list.out);
    bool lane_installed = false, engine_available = false;
    for (const auto& lane : j["lanes"]) {
      if (lane["lane"] == "qwen-max") lane_installed = lane["installed"];
    }
    for (const auto& e : j["engines"]) {
      if (e["engine"] == "kiln-agent") engine_available = e["available"];
    }
    const std::string label = c.where + " " + std::to_string(c.mode);
    const Result lane = sb.run({"run", "--lane", "qwen-max", "hi"});
    const Result engine = sb.run({"run", "kiln-agent", "hi"});
    EXPECT_EQ(lane_installed, lane.code == 0 && lane.out == "ran\n") << label << lane.err;
    EXPECT_EQ(engine_available, engine.code == 0 && engine.out == "ran\n") << label << engine.err;
    EXPECT_EQ(lane_installed, c.mode == 0755) << label;
  }
}

// Text that cannot reach a child whole is refused before anything starts.
TEST(Children, ANulByteIsRefusedNotCutShort) {
  struct Case {
    Strings args;
    std::string input;
    std::string program;
    std::string registry;
  };
  const std::string nul("\0", 1);
  const std::vector<Case> cases = {
      {{"run", "local", "-"}, "hello" + nul + "world", "ollama", ""},
      {{"run", "gemini"}, "a" + nul + "b", "agy", ""},
      {{"run", "--lane", "nul-env", "hi"}, "", "kiln-agent",
       R"({"harnesses": [{"name": "h-nul", "cli": "kiln-agent", "dialect": "native",
           "env": {"SECRET_PART": "keep\u0000lost"}}],
           "lanes": [{"name": "nul-env", "model": "qwen3.8-max",
           "route": "modelstudio-token-plan", "harness": "h-nul"}]})"},
      {{"run", "--lane", "nul-arg", "hi"}, "", "kiln-agent",
       R"({"harnesses": [{"name": "h-nul", "cli": "kiln-agent", "dialect": "native",
           "args": ["--flag\u0000cut"]}],
           "lanes": [{"name": "nul-arg", "model": "qwen3.8-max",
           "route": "modelstudio-token-plan", "harness": "h-nul"}]})"},
  };
  for (const Case& c : cases) {
    Sandbox sb;
    sb.set_env("BAILIAN_TOKEN_PLAN_API_KEY", "tp-key");
    if (!c.registry.empty()) {
      sb.write_file(sb.home() + "/.kestrel/config/registry.json", c.registry);
    }
    sb.stub(c.program, "echo ok");
    const Result r = sb.run(c.args, c.input);
    EXPECT_EQ(r.code, 1) << c.args[1] << ": " << r.err;
    EXPECT_FALSE(sb.ran(c.program)) << c.args[1];
    EXPECT_NE(r.err.find("holds a NUL byte, which would cut it short — remove the NUL"),
              std::string::npos)
        << r.err;
  }
}

// A child runs in its own directory, so every path it is given is absolute.
TEST(Children, PathsHandedToAChildAreAbsolute) {
  WorkWorld w;
  w.goal("g-rel");
  w.engine(prints(R"({"ok":true,"text":"done"})"));
  w.sb.write_file(w.sb.root() + "/fleet/config/registry.json", R"({"lanes": [
    {"name": "qwen-max", "model": "qwen3.8-max", "route": "modelstudio-token-plan",
     "harness": "kiln-agent"}]})");
  w.sb.set_env("KESTREL_HOME", "fleet");  // relative to the caller's directory, root()
  w.sb.set_env("BAILIAN_TOKEN_PLAN_API_KEY", "tp-key");
  const Result r =
      w.work({"g-rel", "--lane", "qwen-max", "--cwd", "proj", "--db", "store/agent.db"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Strings argv = w.sb.argv_of("kiln-agent");
  const auto after = [&](const std::string& flag) {
    const auto it = std::find(argv.begin(), argv.end(), flag);
    return it == argv.end() || it + 1 == argv.end() ? std::string() : *(it + 1);
  };
  EXPECT_EQ(after("--cwd"), w.project);
  EXPECT_EQ(after("--db"), w.sb.root() + "/store/agent.db");
  EXPECT_EQ(w.sb.cwd_of("kiln-agent"), w.project);
  const std::string projection = w.sb.env_of("kiln-agent")["AGENT_BYO_CONFIG"];
  EXPECT_EQ(projection, w.sb.root() + "/fleet/var/registry-providers.toml");
}

// The node-name fallback starts `hostname` like any child: default signal
// dispositions, and a deadline after which the next source answers.
TEST(Children, HostnameRunsWithDefaultSignalsAndADeadline) {
  struct Case {
    std::string body;
    std::string node;
  };
  const std::vector<Case> cases = {
      // A hung `hostname` (a stale network name service) is given up on.
      {"sleep 60", "localhost"},
      // SIGPIPE at its default: `yes` writing into a pipe nobody reads dies
      // of it (status 141); had it been left ignored, yes fails with EPIPE.
      {"case $( { (yes 2>/dev/null; echo $? >&3) | head -n 1 >/dev/null; } 3>&1 ) in\n"
       "  141) echo host-default ;;\n"
       "  *) echo host-ignores-sigpipe ;;\n"
       "esac",
       "host-default"},
  };
  for (const Case& c : cases) {
    WorkWorld w;
    w.goal("g-host");
    w.engine(prints(R"({"ok":true,"text":"done"})"));
    w.sb.unset_env("KESTREL_NODE");
    w.sb.stub("hostname", c.body);
    const auto start = std::chrono::steady_clock::now();
    const Result r = w.work({"g-host"});
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.code, 0) << c.body << ": " << r.err;
    EXPECT_LT(took, 20.0) << c.body;
    EXPECT_EQ(text_of(w.goal_row("g-host"), "claimed_by_node"), c.node) << c.body;
  }
}

// Capture under an address-space limit: the output is handed over without
// holding it twice, and an allocation that fails anyway is a failed run
// with the system's word, never an abort. (The sanitizer's runtime cannot
// live under such a limit.)
TEST(Children, OutOfMemoryIsAFailedRunNeverAnAbort) {
#if KESTREL_TEST_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
  if (!address_space_limit_enforced()) GTEST_SKIP() << kNoAddressSpaceLimit;
  Sandbox sb;
  sb.stub("claude", "head -c 100000000 /dev/zero | tr '\\0' x");
  for (const std::string limit_kib : {"150000", "230000", "300000"}) {
    const Result r = sb.run_program(
        "/bin/sh", {"-c", "ulimit -v " + limit_kib + "; exec \"$0\" run claude q",
                    Sandbox::agent_binary()});
    ASSERT_TRUE(r.code == 0 || r.code == 1) << limit_kib << ": " << r.code << " " << r.err;
    if (r.code == 0) {
      EXPECT_EQ(r.out.size(), 100000001u) << limit_kib;
    } else {
      EXPECT_NE(r.err.find("Cannot allocate memory (os error 12)"), std::string::npos)
          << limit_kib << ": " << r.err;
    }
  }
#endif
}

}  // namespace
}  // namespace e2e
