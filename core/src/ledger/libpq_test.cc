#include "ledger/libpq.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "exec/test_support.h"
#include "kestrel_platform.h"

namespace ledger {
namespace {

using exec::testing::TempDir;

// The configured directory comes first, then the platform's own
// directories; a configured one that no longer holds libpq (moved,
// uninstalled keg) falls through to them.
TEST(Libpq, LoadingFallsBackAlongTheCandidates) {
  const std::vector<std::string> from_gone_dir =
      libpq_candidates("/nonexistent/kestrel-lib", KESTREL_LIBPQ_SYSTEM_DIRS);
  ASSERT_FALSE(from_gone_dir.empty());
  EXPECT_EQ(from_gone_dir.front(), "/nonexistent/kestrel-lib/libpq.so.5");
  auto handle = open_first(from_gone_dir);
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_NE(dlsym(*handle, "PQconnectdbParams"), nullptr);
  dlclose(*handle);

  auto none = open_first({"/nonexistent/libpq.so.5", "/nonexistent/libpq.5.dylib"});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("libpq.5.dylib"), std::string::npos) << none.error();

  EXPECT_TRUE(load_libpq());
}

// A run started in a directory holding a libpq (a repository's build
// output, or a planted one) must not load it: only absolute paths are ever
// handed to the loader, whose search for a bare name includes the working
// directory on macOS.
TEST(Libpq, NeverLoadsByNameOrFromTheWorkingDirectory) {
  auto real = open_first(libpq_candidates(KESTREL_LIBPQ_DIR, KESTREL_LIBPQ_SYSTEM_DIRS));
  ASSERT_TRUE(real) << real.error();
  Dl_info info{};
  ASSERT_NE(dladdr(dlsym(*real, "PQconnectdbParams"), &info), 0);
  TempDir planted;
  for (const char* name : {"libpq.so.5", "libpq.5.dylib"}) {
    std::filesystem::copy_file(info.dli_fname, planted / name);
  }
  dlclose(*real);
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(planted.path());

  EXPECT_EQ(libpq_candidates("", "relative/lib::./lib"), std::vector<std::string>{});
  EXPECT_EQ(libpq_candidates("lib", "/opt/pq"),
            (std::vector<std::string>{"/opt/pq/libpq.so.5", "/opt/pq/libpq.5.dylib"}));
  auto by_name = open_first({"libpq.so.5", "./libpq.so.5", "libpq.5.dylib"});
  std::filesystem::current_path(was);
  EXPECT_FALSE(by_name) << "a libpq was loaded by a name the loader searches for";
}

}  // namespace
}  // namespace ledger
