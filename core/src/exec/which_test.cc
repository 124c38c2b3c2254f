#include "exec/which.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "exec/test_support.h"

namespace exec {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Changes the working directory for one scope (for the empty PATH entry).
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }

 private:
  std::filesystem::path old_;
};

TEST(OnPath, SkipsDirectoriesAndNonExecutablesAndKeepsSearching) {
  TempDir t;
  t.dir("a/tool");                 // a directory named like the program
  t.file("b/tool", 0644);          // a regular file without execute bits
  const std::string found = t.file("c/tool", 0700);
  t.file("d/tool", 0755);          // later entries never reached
  ScopedEnv path("PATH", t / "missing" + ":" + t / "a" + ":" + t / "b" + ":" + t / "c" + ":" +
                             t / "d");
  EXPECT_EQ(on_path("tool"), found);
  EXPECT_TRUE(is_on_path("tool"));
  EXPECT_EQ(on_path("absent"), std::nullopt);
  EXPECT_FALSE(is_on_path("absent"));
}

TEST(OnPath, AnyExecuteBitCounts) {
  TempDir t;
  const std::string other_only = t.file("bin/tool", 0601);
  ScopedEnv path("PATH", t / "bin");
  EXPECT_EQ(on_path("tool"), other_only);
}

TEST(OnPath, EmptyEntryMeansCurrentDirectoryAtItsPosition) {
  TempDir t;
  t.file("here/tool", 0755);
  const std::string later = t.file("later/tool", 0755);
  ScopedCwd cwd(t / "here");
  {
    ScopedEnv path("PATH", t / "none" + "::" + t / "later");
    EXPECT_EQ(on_path("tool"), "tool");
  }
  {
    ScopedEnv path("PATH", t / "later" + ":");
    EXPECT_EQ(on_path("tool"), later);
  }
}

TEST(OnPath, ReturnsTheLinkNotItsTarget) {
  TempDir t;
  const std::string target = t.file("real/tool-1.2", 0755);
  t.dir("bin");
  ASSERT_EQ(::symlink(target.c_str(), (t / "bin/tool").c_str()), 0);
  ScopedEnv path("PATH", t / "bin");
  EXPECT_EQ(on_path("tool"), t / "bin/tool");
}

TEST(OnPath, NamesWithASlashAreTestedDirectlyWithoutPath) {
  TempDir t;
  t.file("bin/tool", 0755);
  t.file("here/tool", 0755);
  t.file("here/plain", 0644);
  ScopedCwd cwd(t / "here");
  ScopedEnv path("PATH", t / "bin");
  EXPECT_EQ(on_path("./tool"), "./tool");
  EXPECT_EQ(on_path("./plain"), std::nullopt);
  EXPECT_EQ(on_path("./absent"), std::nullopt);
  EXPECT_EQ(on_path(t / "bin/tool"), t / "bin/tool");
  EXPECT_EQ(on_path(t / "bin"), std::nullopt);
}

TEST(OnPath, EmptyNameAndUnsetPathFindNothing) {
  TempDir t;
  t.file("bin/tool", 0755);
  {
    ScopedEnv path("PATH", t / "bin");
    EXPECT_EQ(on_path(""), std::nullopt);
  }
  ScopedEnv path("PATH", std::nullopt);
  EXPECT_EQ(on_path("tool"), std::nullopt);
}

}  // namespace
}  // namespace exec
