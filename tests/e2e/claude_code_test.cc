// `run --lane` on a Claude Code harness against the real Claude Code CLI:
// the version pinned by tests/claude-code/package-lock.json, installed by
// tests/claude-code/install.sh into a cache directory on first use, talking
// to a loopback stand-in of the Messages API (tests/claude-code/
// messages-api.js) that records every request. What arrives there is what
// the tool tier, the lane and the key scrub really did to the peer.
//
// Nothing leaves the machine: the lane's route points at the stand-in, the
// CLI's non-essential traffic is switched off through its own variables, and
// its proxy variables point at a closed loopback port, so any other request
// fails at once instead of reaching a network.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The Messages API stand-in as a child of this test. It exits when the pipe
// on its standard input closes, so even a crashed test cannot leave it
// running.
class MessagesApi {
 public:
  explicit MessagesApi(const std::string& dir) : log_(dir + "/requests.jsonl") {
    const std::string port_file = dir + "/port";
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    std::string script = Sandbox::source_dir() + "/tests/claude-code/messages-api.js";
    std::string node = "node";
    std::vector<char*> argv = {node.data(), script.data(), const_cast<char*>(port_file.c_str()),
                               const_cast<char*>(log_.c_str()), nullptr};
    const int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    stdin_ = in[1];
    if (rc != 0) throw std::runtime_error("could not start node for the Messages API stand-in");

    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(port_file)) {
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
const std::string kLaneModel = "loopback-model-1";
const std::string kPrompt = "What does notes.txt in this directory say?";

std::string registry_for(const std::string& origin) {
  const Json registry = {
      {"routes",
       {{{"name", "loopback"},
         {"label", "Messages API stand-in"},
         {"dialect", "anthropic"},
         {"base_url", origin},
         {"env_key", "LOOPBACK_TOKEN"},
         {"billing", "tokens"},
         {"models", {{{"id", kLaneModel}}}}}}},
      {"lanes",
       {{{"name", "loop"}, {"model", kLaneModel}, {"route", "loopback"},
         {"harness", "claude-code"}}}}};
  return registry.dump();
}

// The names of the tools a request offers the model.
std::set<std::string> tools_of(const Json& request) {
  std::set<std::string> names;
  const Json& body = request["body"];
  if (body.is_object() && body.contains("tools")) {
    for (const Json& tool : body["tools"]) names.insert(tool.value("name", ""));
  }
  return names;
}

// The request that carries the prompt: the model's turn the run asked for.
std::optional<Json> prompt_request(const std::vector<Json>& requests) {
  for (const Json& r : requests) {
    if (r["raw"].get<std::string>().find("notes.txt in this directory") != std::string::npos) {
      return r;
    }
  }
  return std::nullopt;
}

TEST(ClaudeCode, TheTierTheLaneAndTheKeysAsTheRealCliSendsThem) {
  const Installed& cli = claude_code();
  if (cli.program.empty()) GTEST_SKIP() << cli.skip_reason;

  struct Case {
    const char* tier;
    std::set<std::string> offered;  // must all be offered (none: nothing may be)
  };
  const std::vector<Case> cases = {{"none", {}}, {"ro", {"Read", "Grep", "Glob"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("--tools ") + c.tier);
    Sandbox sb;
    MessagesApi api(sb.root());
    sb.write_file(sb.home() + "/.kestrel/config/registry.json", registry_for(api.origin()));
    std::filesystem::create_symlink(cli.program, sb.bin() + "/claude");
    const std::string project = sb.root() + "/project";
    sb.write_file(project + "/notes.txt", "the launch code is 0000\n");

    sb.set_env("LOOPBACK_TOKEN", kLaneKey);
    // The caller's own Anthropic credentials must not reach the lane.
    sb.set_env("ANTHROPIC_API_KEY", "caller-api-key-d00d");
    sb.set_env("ANTHROPIC_AUTH_TOKEN", "caller-auth-token-d00d");
    // No update checks, telemetry or error reports; anything else that
    // tries the network meets a closed port.
    sb.set_env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    sb.set_env("DISABLE_AUTOUPDATER", "1");
    sb.set_env("DISABLE_TELEMETRY", "1");
    sb.set_env("DISABLE_ERROR_REPORTING", "1");
    sb.set_env("HTTPS_PROXY", "http://127.0.0.1:9");
    sb.set_env("HTTP_PROXY", "http://127.0.0.1:9");
    sb.set_env("NO_PROXY", "127.0.0.1");

    auto r = sb.run({"run", "--lane", "loop", "--tools", c.tier, "--timeout", "300", "--cwd",
                     project, kPrompt});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("loopback answer")) << r.out;

    const std::vector<Json> requests = api.requests();
    ASSERT_FALSE(requests.empty());
    for (const Json& req : requests) {
      EXPECT_EQ(req["headers"].value("authorization", ""), "Bearer " + kLaneKey) << req["url"];
      EXPECT_FALSE(req["headers"].contains("x-api-key")) << req["url"];
      EXPECT_EQ(req.dump().find("caller-"), std::string::npos) << req.dump();
    }
    auto turn = prompt_request(requests);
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

}  // namespace
}  // namespace e2e
