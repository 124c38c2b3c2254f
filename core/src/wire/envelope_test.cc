#include "wire/envelope.h"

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

}  // namespace
}  // namespace wire
