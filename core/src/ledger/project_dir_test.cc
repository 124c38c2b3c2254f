#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "exec/test_support.h"
#include "kestrel_platform.h"
#include "ledger/work.h"

namespace ledger {
namespace {

using exec::testing::TempDir;

// The project key the fleet tool derives from a path: every "/" (and ".",
// "_", " ") flattened into "-".
std::string key_of(std::string path) {
  for (char& c : path) {
    if (c == '/' || c == '.' || c == '_' || c == ' ') c = '-';
  }
  return path;
}

TEST(ProjectDir, DecodesKeysAgainstExistingDirectories) {
  TempDir t;
  std::string hyphenated = t.dir("Users/ann/my-app");
  std::string dotted = t.dir("Users/ann/site.io/web");
  std::string hidden = t.dir("Users/ann/.config/tool");
  std::string spaced = t.dir("Users/ann/My Docs_2");

  EXPECT_EQ(project_dir(key_of(hyphenated)), hyphenated);
  EXPECT_EQ(project_dir(key_of(dotted)), dotted);
  EXPECT_EQ(project_dir(key_of(hidden)), hidden);
  EXPECT_EQ(project_dir(key_of(spaced)), spaced);

  // Nothing on disk: every "-" becomes "/".
  EXPECT_EQ(project_dir("-kestrel-no-such-root-my-app"), "/kestrel/no/such/root/my/app");
  EXPECT_EQ(project_dir("/abs/path-with-dash"), "/abs/path-with-dash");
  EXPECT_EQ(project_dir("Users-ann"), project_dir("-Users-ann"));
}

TEST(ResolveToks, ShorterNamesFirstThenSeparatorOrder) {
  TempDir t;
  t.dir("a/b");
  t.dir("a-b");
  t.dir("x.y");
  t.dir("x_y");
  std::vector<std::string> ab = {"a", "b"};
  std::vector<std::string> xy = {"x", "y"};
  EXPECT_EQ(resolve_toks(t.path(), ab), t.path() + "/a/b");
  EXPECT_EQ(resolve_toks(t.path(), xy), t.path() + "/x.y");
  EXPECT_EQ(resolve_toks(t.path(), {}), t.path());

  // A directory that exists but leads nowhere is abandoned for the next one.
  t.dir("p/q");
  t.dir("p-q/r");
  std::vector<std::string> pqr = {"p", "q", "r"};
  EXPECT_EQ(resolve_toks(t.path(), pqr), t.path() + "/p-q/r");
}

TEST(ResolveToks, AComponentSpansAtMostSixTokens) {
  TempDir t;
  t.dir("a-b-c-d-e-f");
  t.dir("a-b-c-d-e-f-g");
  std::vector<std::string> six = {"a", "b", "c", "d", "e", "f"};
  std::vector<std::string> seven = {"a", "b", "c", "d", "e", "f", "g"};
  EXPECT_EQ(resolve_toks(t.path(), six), t.path() + "/a-b-c-d-e-f");
  EXPECT_EQ(resolve_toks(t.path(), seven), std::nullopt);
}

TEST(ResolveToks, NeverStepsThroughDotOrDotDot) {
  TempDir t;
  std::string inside = t.dir("inside");
  t.dir("etc");
  // "", "", "" can spell "." and "..": a crafted key must not climb out of
  // the tree it names (nor walk "." forever).
  std::vector<std::string> climb = {"", "", "", "etc"};
  EXPECT_EQ(resolve_toks(inside, climb), std::nullopt);
  std::vector<std::string> slash = {"..", "etc"};
  EXPECT_EQ(resolve_toks(inside, slash), std::nullopt);
  std::vector<std::string> embedded = {"x/../../etc"};
  EXPECT_EQ(resolve_toks(inside, embedded), std::nullopt);

  // Many empty tokens stay cheap.
  std::vector<std::string> empties(40, "");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve_toks(inside, empties), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ResolveToks, LinksBackToADirectoryKeepTheFirstAnswer) {
  TempDir t;
  std::string loop = t.dir("loop");
  t.dir("loop/end");
  std::filesystem::create_directory_symlink(".", loop + "/a");
  std::filesystem::create_directory_symlink(".", loop + "/a-a");
  // Shallow enough for the kernel to follow every link (it stops at 40).
  std::vector<std::string> tokens(30, "a");
  tokens.push_back("end");
  std::string expected = loop;
  for (int i = 0; i < 30; ++i) expected += "/a";
  EXPECT_EQ(resolve_toks(loop, tokens), expected + "/end");
  std::vector<std::string> long_miss(64, "a");
  long_miss.push_back("nowhere");
  EXPECT_EQ(resolve_toks(loop, long_miss), std::nullopt);
}

// Where /home is no automount point a key under it is decoded like any
// other, so a hyphen in a project name survives.
TEST(ProjectDir, HomeKeysAreSearchedOffMacOs) {
  if (KESTREL_HOME_IS_AUTOMOUNT) GTEST_SKIP() << "/home is an automount point here";
  if (::access("/home", W_OK) != 0) GTEST_SKIP() << "/home is not writable here";
  std::string tmpl = "/home/kestrel-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string app = tmpl + "/my-app";
  std::filesystem::create_directories(app);
  std::string got = project_dir(key_of(app));
  std::filesystem::remove_all(tmpl);
  EXPECT_EQ(got, app);
}

}  // namespace
}  // namespace ledger
