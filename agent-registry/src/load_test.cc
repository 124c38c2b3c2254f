#include <gtest/gtest.h>
#include <sys/stat.h>

#include "builtin.h"
#include "registry.h"
#include "test_support.h"

namespace registry {
namespace {

using testing::TempDir;

bool is_catalogue(const Registry& r) {
  return r.routes == builtin::routes() && r.harnesses == builtin::harnesses() &&
         r.lanes == builtin::lanes();
}

// load() and what it wrote on standard error.
std::pair<Registry, std::string> load_noting_stderr(const std::optional<std::string>& path) {
  ::testing::internal::CaptureStderr();
  Registry r = load(path);
  return {std::move(r), ::testing::internal::GetCapturedStderr()};
}

std::string fifo(const std::string& path) {
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  return path;
}

TEST(Load, WithoutAUsableFileGivesTheCatalogueSilently) {
  TempDir tmp;
  const std::vector<std::optional<std::string>> paths{
      std::nullopt,
      tmp.path() + "/missing.json",
      tmp.path(),  // a directory cannot be read as a file
      tmp.write("latin1.json", "{\"lanes\": [{\"name\": \"caf\xE9\"}]}"),
      tmp.write("empty-object.json", "{}"),
      tmp.write("empty-array.json", " [ ]\n"),
      fifo(tmp.path() + "/fifo.json"),  // would block a reader with no writer
  };
  for (const auto& path : paths) {
    const auto [registry, err] = load_noting_stderr(path);
    EXPECT_TRUE(is_catalogue(registry)) << path.value_or("(none)");
    EXPECT_EQ(err, "") << path.value_or("(none)");
  }
}

TEST(Load, ParsedFileIsLaidOverTheCatalogue) {
  TempDir tmp;
  const std::string path = tmp.write("registry.json", R"({
    "lanes": [{"name": "mine", "model": "m", "route": "nowhere", "harness": "none"}],
    "routes": [{"name": "vertex", "dialect": "vertex", "base_url": "https://v", "billing": "plan"}]
  })");
  const auto [registry, err] = load_noting_stderr(path);
  EXPECT_EQ(err, "");
  EXPECT_EQ(registry.lanes.size(), 14u);
  EXPECT_EQ(registry.lanes.back().route, "nowhere");  // accepted now, refused when resolved
  EXPECT_EQ(registry.routes[11].base_url, "https://v");
  EXPECT_EQ(registry.routes[11].billing, Billing::Plan);
}

TEST(Load, UnparsableFileIsReportedOnceAndIgnoredWhole) {
  TempDir tmp;
  const std::string text = "{\n"
                           "  \"lanes\": [{\"name\": \"mine\", \"model\": \"\", \"route\": \"vertex\", "
                           "\"harness\": \"none\"}],\n"
                           "  \"routes\": [{\"name\": \"r\", \"base_url\": \"\", \"billing\": \"plan\"}]\n"
                           "}\n";
  const std::string path = tmp.write("registry.json", text);
  const std::string expected = "agent-registry: ignoring " + path +
                               " — missing field `dialect` at line 3 column 61. The built-in "
                               "table is in use; nothing in that file took effect.\n";

  const auto [first, first_err] = load_noting_stderr(path);
  EXPECT_EQ(first_err, expected);
  EXPECT_TRUE(is_catalogue(first));

  const auto [again, again_err] = load_noting_stderr(path);
  EXPECT_EQ(again_err, "");
  EXPECT_TRUE(is_catalogue(again));

  const std::string other = tmp.write("other.json", text);
  EXPECT_NE(load_noting_stderr(other).second, "");
}

}  // namespace
}  // namespace registry
