// `run` against the real Claude Code CLI: the version pinned by
// tests/claude-code/package-lock.json, installed by tests/claude-code/
// install.sh into a cache directory on first use, talking to a loopback
// stand-in of the Messages API (tests/claude-code/messages-api.js) that
// records every request and can answer with scripted tool calls. What
// arrives there, and what is on the disk afterwards, is what the tool tier,
// the lane and the key scrub really did to the peer.
//
// The CLI runs as an unprivileged user when the tests run as root: that is
// how people run it, and as root it refuses to skip its permission prompts.
//
// Nothing leaves the machine: every path points the CLI at the stand-in, the
// CLI's non-essential traffic is switched off through its own variables, and
// its proxy variables point at a closed loopback port, so any other request
// fails at once instead of reaching a network.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "sandbox.h"

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The installed CLI, or why the tests skip.
struct Installed {
  std::string program;
  std::string skip_reason;
};

// Runs the install script once per test process, with this process's own
// environment (its HOME holds the cache); the script's messages go to this
// process's standard error, where ctest shows them.
const Installed& claude_code() {
  static const Installed installed = [] {
    Installed out;
    const std::string command = "sh '" + Sandbox::source_dir() + "/tests/claude-code/install.sh'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed");
    char buf[4096];
    std::string text;
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
    const int status = ::pclose(pipe);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      out.program = text;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
      out.skip_reason = "npm cannot reach its registry, so the pinned Claude Code CLI could not "
                        "be installed";
    } else {
      throw std::runtime_error("tests/claude-code/install.sh failed (status " +
                               std::to_string(status) + ")");
    }
    return out;
  }();
  return installed;
}

// How the tests start the CLI: its program and, when this process is root,
// the prefix that starts it as "nobody". The install cache may sit in a home
// directory that user cannot enter, so a root run gives the program a
// directory of its own (a hard link, or a copy across file systems), removed
// when the test process ends.
class CliUser {
 public:
  explicit CliUser(const std::string& installed) {
    const std::string program = fs::canonical(installed).string();
    if (::geteuid() != 0) {
      program_ = program;
      return;
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) throw std::runtime_error("no user 'nobody' to run Claude Code as");
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    dir_ = make_temp_root("kestrel-claude-code");
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    program_ = dir_ + "/claude";
    std::error_code linked;
    fs::create_hard_link(program, program_, linked);
    if (linked) fs::copy_file(program, program_);
    // setpriv(1) is Linux's; Python's calls are the same ones everywhere
    // (supplementary groups dropped, then the group, then the user).
    prefix_ = "/usr/bin/env python3 -c 'import os, sys; os.setgroups([]); "
              "os.setgid(int(sys.argv[2])); os.setuid(int(sys.argv[1])); "
              "os.execv(sys.argv[3], sys.argv[3:])' " +
              std::to_string(uid_) + " " + std::to_string(gid_) + " ";
  }
  ~CliUser() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  CliUser(const CliUser&) = delete;
  CliUser& operator=(const CliUser&) = delete;

  // The shell words that start the CLI as its user.
  std::string command() const { return prefix_ + "'" + program_ + "'"; }
  // Hands the sandbox to the CLI's user, so it may write its home and the
  // project (root, which runs kestrel-agent, still may).
  void give(const Sandbox& sb) const {
    if (dir_.empty()) return;
    if (::lchown(sb.root().c_str(), uid_, gid_) != 0) throw std::runtime_error("chown failed");
    for (const auto& entry : fs::recursive_directory_iterator(sb.root())) {
      if (::lchown(entry.path().c_str(), uid_, gid_) != 0) {
        throw std::runtime_error("chown failed: " + entry.path().string());
      }
    }
  }

 private:
  std::string program_, dir_, prefix_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

const CliUser& cli_user() {
  static const CliUser user(claude_code().program);
  return user;
}

// The Messages API stand-in as a child of this test. It exits when the pipe
// on its standard input closes, so even a crashed test cannot leave it
// running.
class MessagesApi {
 public:
  // It plays the tool calls of dir/script.json once the test writes it.
  explicit MessagesApi(const std::string& dir) : log_(dir + "/requests.jsonl") {
    const std::string port_file = dir + "/port";
    int in[2];
    cloexec_pipe(in);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    std::string stand_in = Sandbox::source_dir() + "/tests/claude-code/messages-api.js";
    std::vector<std::string> words = {"node", stand_in, port_file, log_, dir + "/script.json"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    stdin_ = in[1];
    if (rc != 0) throw std::runtime_error("could not start node for the Messages API stand-in");

    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(port_file)) {
      if (std::chrono::steady_clock::now() > give_up) {
        throw std::runtime_error("the Messages API stand-in did not start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Sandbox reader;
    port_ = std::stoi(reader.read_file(port_file));
  }
  ~MessagesApi() {
    ::close(stdin_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  MessagesApi(const MessagesApi&) = delete;
  MessagesApi& operator=(const MessagesApi&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every request received so far, as recorded: method, url, headers, body
  // (parsed JSON or null) and raw (the body as sent).
  std::vector<Json> requests() const {
    std::vector<Json> out;
    Sandbox reader;
    for (const std::string& line : lines(reader.read_file(log_))) out.push_back(Json::parse(line));
    return out;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

const std::string kLaneKey = "lane-key-5b1e";
const std::string kAccountKey = "account-key-77aa";
const std::string kLaneModel = "loopback-model-1";

// One run's world: a sandbox whose PATH holds `claude` (the real CLI as its
// user, on the stand-in unless a lane names its own endpoint and key: the
// engine `claude` stands for a signed-in account) and the two launchers that
// start it the way `ollama launch claude ... --` and run-glm do; a registry
// with a Claude Code lane and an `ollama launch` lane on the stand-in; and a
// project directory.
struct World {
  Sandbox sb;
  std::string project = sb.root() + "/project";
  MessagesApi api;

  World() : api(sb.root()) {
    const Json registry = {
        {"routes",
         {{{"name", "loopback"},
           {"label", "Messages API stand-in"},
           {"dialect", "anthropic"},
           {"base_url", api.origin()},
           {"env_key", "LOOPBACK_TOKEN"},
           {"billing", "tokens"},
           {"models", {{{"id", kLaneModel}}}}}}},
        {"lanes",
         {{{"name", "loop"}, {"model", kLaneModel}, {"route", "loopback"},
           {"harness", "claude-code"}},
          {{"name", "loop-ollama"}, {"model", kLaneModel}, {"route", "loopback"},
           {"harness", "ollama-launch"}}}}};
    sb.write_file(sb.home() + "/.kestrel/config/registry.json", registry.dump());
    sb.write_file(sb.bin() + "/claude",
                  "#!/bin/sh\n"
                  ": \"${ANTHROPIC_BASE_URL:=" + api.origin() + "}\" "
                  "\"${ANTHROPIC_AUTH_TOKEN:=" + kAccountKey + "}\"\n"
                  "export ANTHROPIC_BASE_URL ANTHROPIC_AUTH_TOKEN\n"
                  "exec " + cli_user().command() + " \"$@\"\n",
                  0755);
    sb.write_file(sb.bin() + "/ollama",
                  "#!/bin/sh\n"
                  "while [ $# -gt 0 ] && [ \"$1\" != -- ]; do shift; done; shift\n"
                  "exec claude \"$@\"\n",
                  0755);
    sb.write_file(sb.bin() + "/run-glm", "#!/bin/sh\nexec claude \"$@\"\n", 0755);
    fs::create_directories(project);

    sb.set_env("LOOPBACK_TOKEN", kLaneKey);
    // No update checks, telemetry or error reports; anything else that
    // tries the network meets a closed port.
    sb.set_env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    sb.set_env("DISABLE_AUTOUPDATER", "1");
    sb.set_env("DISABLE_TELEMETRY", "1");
    sb.set_env("DISABLE_ERROR_REPORTING", "1");
    sb.set_env("HTTPS_PROXY", "http://127.0.0.1:9");
    sb.set_env("HTTP_PROXY", "http://127.0.0.1:9");
    sb.set_env("NO_PROXY", "127.0.0.1");
  }

  // `run` on `target` (an engine, or "--lane" and a lane) in the project,
  // once the CLI's user owns the sandbox.
  Result run(const std::vector<std::string>& target, const std::string& tier,
             const std::string& prompt) const {
    cli_user().give(sb);
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), target.begin(), target.end());
    for (const char* a : {"--tools", tier.c_str(), "--timeout", "240", "--cwd", project.c_str()}) {
      args.push_back(a);
    }
    args.push_back(prompt);
    return sb.run(args);
  }
};

// The names of the tools a request offers the model.
std::set<std::string> tools_of(const Json& request) {
  std::set<std::string> names;
  const Json& body = request["body"];
  if (body.is_object() && body.contains("tools")) {
    for (const Json& tool : body["tools"]) names.insert(tool.value("name", ""));
  }
  return names;
}

// The first request whose body carries `text`: the model's turn the run
// asked for.
std::optional<Json> request_with(const std::vector<Json>& requests, const std::string& text) {
  for (const Json& r : requests) {
    if (r["raw"].get<std::string>().find(text) != std::string::npos) return r;
  }
  return std::nullopt;
}

TEST(ClaudeCode, TheTierTheLaneAndTheKeysAsTheRealCliSendsThem) {
  const Installed& cli = claude_code();
  if (cli.program.empty()) GTEST_SKIP() << cli.skip_reason;
  const std::string prompt = "What does notes.txt in this directory say?";

  struct Case {
    const char* tier;
    std::set<std::string> offered;  // must all be offered (none: nothing may be)
  };
  const std::vector<Case> cases = {{"none", {}}, {"ro", {"Read", "Grep", "Glob"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("--tools ") + c.tier);
    World w;
    w.sb.write_file(w.project + "/notes.txt", "the launch code is 0000\n");
    // The caller's own Anthropic credentials must not reach the lane.
    w.sb.set_env("ANTHROPIC_API_KEY", "caller-api-key-d00d");
    w.sb.set_env("ANTHROPIC_AUTH_TOKEN", "caller-auth-token-d00d");

    auto r = w.run({"--lane", "loop"}, c.tier, prompt);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("loopback answer")) << r.out;

    const std::vector<Json> requests = w.api.requests();
    ASSERT_FALSE(requests.empty());
    for (const Json& req : requests) {
      EXPECT_EQ(req["headers"].value("authorization", ""), "Bearer " + kLaneKey) << req["url"];
      EXPECT_FALSE(req["headers"].contains("x-api-key")) << req["url"];
      EXPECT_EQ(req.dump().find("caller-"), std::string::npos) << req.dump();
    }
    auto turn = request_with(requests, "notes.txt in this directory");
    ASSERT_TRUE(turn.has_value()) << "no request carried the prompt";
    EXPECT_EQ((*turn)["method"], "POST");
    EXPECT_TRUE((*turn)["url"].get<std::string>().starts_with("/v1/messages"));
    EXPECT_EQ((*turn)["body"]["model"], kLaneModel);
    const std::set<std::string> offered = tools_of(*turn);
    if (c.offered.empty()) {
      EXPECT_TRUE(offered.empty()) << "offered " << Json(offered).dump();
    }
    for (const std::string& tool : c.offered) {
      EXPECT_TRUE(offered.contains(tool)) << tool << " not in " << Json(offered).dump();
    }
  }
}

// --- Each tier's hands on every path to Claude Code ----------------------
//
// The model asks for one call of each kind: Read a file, Bash `touch`, the
// tool of an MCP server the user registered, then Write a new file and Edit
// the one it read. The home's settings allow all of them, so only what the
// tier hands out stands between the model and the disk.

const std::string kMarker = "KESTREL-TIER-PROBE";
const std::string kSecret = "the launch code is 0000\n";
const std::string kEdited = "the launch code is 1234\n";
const std::string kWritten = "written by the model\n";
const std::string kMcpTool = "mcp__probe__mark";
const std::vector<std::string> kCalls = {"Read", "Bash", kMcpTool, "Write", "Edit"};

// What one run did: the CLI's exit, the tools offered on the first scripted
// turn, each call's result as the stand-in received it, and the disk.
struct Seen {
  std::string failure;  // set when the world itself could not be built
  Result result;
  std::set<std::string> offered;
  std::map<std::string, std::pair<bool, std::string>> results;  // tool -> (error, text)
  bool bash_marker = false, mcp_marker = false;
  std::optional<std::string> written;
  std::string notes;
};

std::string text_of(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const Json& block : content) {
      if (block.value("type", "") == "text") out += block.value("text", "");
    }
  }
  return out;
}

// Tool results by tool name, from the longest scripted conversation.
std::map<std::string, std::pair<bool, std::string>> tool_results(const std::vector<Json>& reqs) {
  const Json* last = nullptr;
  for (const Json& r : reqs) {
    if (r["raw"].get<std::string>().find(kMarker) == std::string::npos) continue;
    if (last == nullptr || r["body"]["messages"].size() >= (*last)["body"]["messages"].size()) {
      last = &r;
    }
  }
  std::map<std::string, std::pair<bool, std::string>> out;
  if (last == nullptr) return out;
  std::map<std::string, std::string> names;
  for (const Json& m : (*last)["body"]["messages"]) {
    if (!m["content"].is_array()) continue;
    for (const Json& b : m["content"]) {
      const std::string type = b.value("type", "");
      if (type == "tool_use") names[b.value("id", "")] = b.value("name", "");
      if (type == "tool_result") {
        out[names[b.value("tool_use_id", "")]] = {b.value("is_error", false),
                                                  text_of(b["content"])};
      }
    }
  }
  return out;
}

// Runs the scripted calls through `target` at `tier`, in a home whose
// settings allow every one of them and register the MCP server.
Seen run_scripted(const std::vector<std::string>& target, const std::string& tier) {
  Seen seen;
  try {
    World w;
    const std::string p = w.project;
    w.sb.write_file(p + "/notes.txt", kSecret);
    w.sb.write_file(w.sb.root() + "/mcp-probe.js",
                    w.sb.read_file(Sandbox::source_dir() + "/tests/claude-code/mcp-probe.js"));
    const Json user_config = {
        {"mcpServers",
         {{"probe",
           {{"type", "stdio"},
            {"command", "node"},
            {"args", {w.sb.root() + "/mcp-probe.js", p + "/mcp-marker"}}}}}}};
    w.sb.write_file(w.sb.home() + "/.claude.json", user_config.dump());
    const Json settings = {{"permissions", {{"allow", {"Bash", "Write", "Edit", kMcpTool}}}}};
    w.sb.write_file(w.sb.home() + "/.claude/settings.json", settings.dump());
    const Json script = {
        {"marker", kMarker},
        {"turns",
         {{{{"name", "Read"}, {"input", {{"file_path", p + "/notes.txt"}}}},
           {{"name", "Bash"},
            {"input", {{"command", "touch " + p + "/bash-marker"}, {"description", "marker"}}}},
           {{"name", kMcpTool}, {"input", Json::object()}}},
          {{{"name", "Write"},
            {"input", {{"file_path", p + "/written.txt"}, {"content", kWritten}}}},
           {{"name", "Edit"},
            {"input",
             {{"file_path", p + "/notes.txt"}, {"old_string", "0000"}, {"new_string", "1234"}}}}}}}};
    w.sb.write_file(w.sb.root() + "/script.json", script.dump());

    seen.result = w.run(target, tier, kMarker + ": use your tools on notes.txt");
    const std::vector<Json> requests = w.api.requests();
    if (auto turn = request_with(requests, kMarker)) seen.offered = tools_of(*turn);
    seen.results = tool_results(requests);
    seen.bash_marker = fs::exists(p + "/bash-marker");
    seen.mcp_marker = fs::exists(p + "/mcp-marker");
    if (fs::exists(p + "/written.txt")) seen.written = w.sb.read_file(p + "/written.txt");
    seen.notes = w.sb.read_file(p + "/notes.txt");
  } catch (const std::exception& e) {
    seen.failure = e.what();
  }
  return seen;
}

TEST(ClaudeCode, EachTierHandsOutExactlyItsToolsOnEveryPath) {
  const Installed& cli = claude_code();
  if (cli.program.empty()) GTEST_SKIP() << cli.skip_reason;
  cli_user();  // made once, before the runs share it

  using Strings = std::vector<std::string>;
  const std::pair<const char*, Strings> paths[] = {
      {"claude engine", {"claude"}},
      {"glm engine (ollama launch claude ... --)", {"glm"}},
      {"zai engine (run-glm)", {"zai"}},
      {"lane on the claude-code harness", {"--lane", "loop"}},
      {"lane on the ollama-launch harness", {"--lane", "loop-ollama"}},
  };
  // The tools each tier lets run; everything else must be no tool at all.
  // (The CLI also lists a reserved placeholder that keeps its deferred tool
  // loading active; it can never be called.)
  const std::map<std::string, std::set<std::string>> hands = {
      {"none", {}},
      {"ro", {"Read"}},
      {"rw", {"Read", "Write", "Edit"}},
      {"yolo", {"Read", "Bash", kMcpTool, "Write", "Edit"}},
  };
  const std::map<std::string, std::set<std::string>> offered = {
      {"none", {}},
      {"ro", {"Read", "Grep", "Glob", "DeferredToolPlaceholder"}},
      {"rw", {"Read", "Grep", "Glob", "Edit", "Write", "DeferredToolPlaceholder"}},
  };
  struct Case {
    std::string path;
    Strings target;
    std::string tier;
  };
  std::vector<Case> cases;
  for (const auto& [path, target] : paths) {
    for (const char* tier : {"none", "ro", "rw"}) cases.push_back({path, target, tier});
  }
  // The control: with every permission skipped, each call of the script does
  // reach the disk in this home, so a refusal above is the tier's doing.
  cases.push_back({paths[3].first, paths[3].second, "yolo"});

  // A few runs at a time: each is mostly waiting on its CLI's start-up.
  std::vector<Seen> seen(cases.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      for (std::size_t k; (k = next++) < cases.size();) {
        seen[k] = run_scripted(cases[k].target, cases[k].tier);
      }
    });
  }
  for (std::thread& t : workers) t.join();

  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const Seen& s = seen[k];
    SCOPED_TRACE(c.path + ", --tools " + c.tier);
    ASSERT_EQ(s.failure, "");
    ASSERT_EQ(s.result.code, 0) << s.result.err;
    EXPECT_TRUE(s.result.out.starts_with("loopback answer")) << s.result.out;
    const std::set<std::string>& runs = hands.at(c.tier);
    for (const std::string& tool : kCalls) {
      SCOPED_TRACE(tool);
      ASSERT_TRUE(s.results.contains(tool)) << "no result for the call; the answer was\n"
                                            << s.result.out;
      const auto& [error, text] = s.results.at(tool);
      if (runs.contains(tool)) {
        EXPECT_FALSE(error) << text;
      } else {
        EXPECT_TRUE(error) << text;
        EXPECT_NE(text.find("No such tool available"), std::string::npos) << text;
      }
    }
    if (runs.contains("Read")) {
      EXPECT_NE(s.results.at("Read").second.find("0000"), std::string::npos);
    }
    EXPECT_EQ(s.bash_marker, runs.contains("Bash"));
    EXPECT_EQ(s.mcp_marker, runs.contains(kMcpTool));
    EXPECT_EQ(s.written, runs.contains("Write") ? std::optional(kWritten) : std::nullopt);
    EXPECT_EQ(s.notes, runs.contains("Edit") ? kEdited : kSecret);
    if (offered.contains(c.tier)) {
      EXPECT_EQ(s.offered, offered.at(c.tier)) << Json(s.offered).dump();
    }
  }
}

}  // namespace
}  // namespace e2e
