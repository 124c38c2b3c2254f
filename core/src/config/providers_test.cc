#include "config/providers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "builtin.h"
#include "exec/test_support.h"
#include "util/sys.h"

namespace config {
namespace {

using exec::testing::ScopedEnv;
using exec::testing::TempDir;

mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Projection, OddRouteNamesAreQuotedAndValuesEscaped) {
  registry::Registry reg;
  reg.routes.push_back(registry::builtin::route("plain-name_1", "", registry::Dialect::OpenAiChat,
                                                "https://a/v1", "K1", registry::Billing::Plan, {}));
  reg.routes.push_back(registry::builtin::route("z.ai", "", registry::Dialect::OpenAiChat,
                                                "https://b/\"x\"\\\n", "K\t2",
                                                registry::Billing::Plan, {}));
  reg.routes.push_back(registry::builtin::route("no-key", "", registry::Dialect::OpenAiChat,
                                                "https://c", "", registry::Billing::Plan, {}));
  const std::string toml = byo_providers_toml(reg);
  EXPECT_NE(toml.find("\n[providers.plain-name_1]\nkind = \"openai\"\nkey_env = \"K1\"\n"
                      "base_url = \"https://a/v1\"\n"),
            std::string::npos);
  EXPECT_NE(toml.find("\n[providers.\"z.ai\"]\nkind = \"openai\"\nkey_env = \"K\\t2\"\n"
                      "base_url = \"https://b/\\\"x\\\"\\\\\\n\"\n"),
            std::string::npos)
      << toml;
  EXPECT_EQ(toml.find("no-key"), std::string::npos);
}

TEST(Projection, ReplacesTheFileWholeKeepingPlainWritePermissions) {
  TempDir tmp;
  ScopedEnv home("KESTREL_HOME", tmp / "fleet");
  const mode_t old_mask = ::umask(027);
  registry::Registry reg{registry::builtin::routes(), {}, {}};

  auto path = write_byo_providers(reg);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, tmp / "fleet/var/registry-providers.toml");
  EXPECT_EQ(mode_of(*path), 0640u);
  EXPECT_EQ(util::read_file(*path, 1 << 20), byo_providers_toml(reg));

  // An existing file keeps its mode, as a truncating write would leave it.
  ASSERT_EQ(::chmod(path->c_str(), 0600), 0);
  reg.routes.resize(1);
  ASSERT_TRUE(write_byo_providers(reg));
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(util::read_file(*path, 1 << 20), byo_providers_toml(reg));
  ::umask(old_mask);
}

TEST(Projection, AttachOnlyForChildrenThatReadIt) {
  TempDir tmp;
  ScopedEnv home("KESTREL_HOME", tmp / "fleet");
  std::map<std::string, std::string> env{{"ANTHROPIC_MODEL", "m"}};
  ASSERT_TRUE(attach_byo(env));
  EXPECT_FALSE(env.contains("AGENT_BYO_CONFIG"));
  EXPECT_FALSE(util::path_exists(tmp / "fleet/var"));

  env["AI_PROVIDER"] = "ollama-cloud";
  ASSERT_TRUE(attach_byo(env));
  EXPECT_EQ(env.at("AGENT_BYO_CONFIG"), tmp / "fleet/var/registry-providers.toml");

  // A file where the directory belongs: the error, and no change.
  TempDir blocked;
  ScopedEnv home2("KESTREL_HOME", blocked.path());
  blocked.file("var", 0644);
  std::map<std::string, std::string> env2{{"AI_PROVIDER", "x"}};
  auto r = attach_byo(env2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File exists (os error 17)");
  EXPECT_FALSE(env2.contains("AGENT_BYO_CONFIG"));
}

// Only a host under the reserved domain is a placeholder, however the
// origin is spelled; a look-alike is an origin like any other.
TEST(Runnable, RefusesAnOriginUnderTheReservedInvalidDomain) {
  TempDir tmp;
  ScopedEnv home("KESTREL_HOME", tmp.path());
  const std::pair<const char*, bool> cases[] = {
      {"https://nemo-proxy.invalid", true},
      {"https://user@Nemo.INVALID.:8443/v1?x=1", true},
      {"http://invalid/", true},
      {"https://nemo-proxy.invalid.example.com", false},
      {"https://invalid-proxy.example.com/x.invalid", false},
      {"", false},
  };
  for (const auto& [origin, placeholder] : cases) {
    registry::Resolved lane;
    lane.route.name = "r";
    lane.route.base_url = origin;
    auto ok = runnable(lane);  // no program and no key: only the origin can refuse first
    const bool refused_for_origin = !ok && ok.error().starts_with("route 'r' has only");
    EXPECT_EQ(refused_for_origin, placeholder) << origin;
    if (refused_for_origin) {
      EXPECT_TRUE(ok.error().ends_with(" — define the route with your own base_url in " +
                                       tmp.path() + "/config/registry.json"))
          << ok.error();
    }
  }
}

}  // namespace
}  // namespace config
