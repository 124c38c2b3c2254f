#include "wire/envelope.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace wire {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    remember(name);
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  void remember(const char* name) {
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name);
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(NodeId, SourcesFallThroughInOrder) {
  const fs::path dir = fs::temp_directory_path() / ("node-id-" + std::to_string(::getpid()));
  fs::create_directories(dir / "fleet/config");
  fs::create_directories(dir / "emptybin");
  ScopedEnv env;
  env.set("KESTREL_HOME", (dir / "fleet").c_str());

  env.set("KESTREL_NODE", "  n1 \n");
  EXPECT_EQ(node_id(), "n1");

  env.set("KESTREL_NODE", "   ");
  std::ofstream(dir / "fleet/config/node") << "\n  n2\t\n";
  EXPECT_EQ(node_id(), "n2");

  // A blank node file and no `hostname` on PATH leave only the constant.
  std::ofstream(dir / "fleet/config/node") << "\n";
  env.set("PATH", (dir / "emptybin").c_str());
  EXPECT_EQ(node_id(), "localhost");

  // A `hostname` that prints something (its exit status is ignored).
  {
    std::ofstream f(dir / "emptybin/hostname");
    f << "#!/bin/sh\necho ' box-7 '\nexit 3\n";
  }
  fs::permissions(dir / "emptybin/hostname", fs::perms::owner_all);
  EXPECT_EQ(node_id(), "box-7");
  fs::remove_all(dir);
}

// A `hostname` that prints its name and closes its output but keeps running
// must not hold up the caller: its answer counts, and it goes with its
// group after a short wait.
TEST(NodeId, HostnameThatLingersAfterItsOutputIsEnded) {
  const fs::path dir = fs::temp_directory_path() / ("node-linger-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  ScopedEnv env;
  env.set("KESTREL_NODE", nullptr);
  env.set("KESTREL_HOME", (dir / "none").c_str());
  env.set("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str());
  {
    std::ofstream f(dir / "bin/hostname");
    f << "#!/bin/sh\necho box-9\nexec >&-\nsleep 60 &\necho $! > '" << (dir / "pid").string()
      << "'\nwait\n";
  }
  fs::permissions(dir / "bin/hostname", fs::perms::owner_all);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(node_id(), "box-9");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  pid_t sleeper = 0;
  std::ifstream(dir / "pid") >> sleeper;
  ASSERT_GT(sleeper, 0);
  // Killed, it may stay a zombie until its new parent reaps it.
  const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::kill(sleeper, 0) == 0 && std::chrono::steady_clock::now() < gone_by) ::usleep(10000);
  EXPECT_NE(::kill(sleeper, 0), 0) << "the lingering hostname's group was left running";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace wire
