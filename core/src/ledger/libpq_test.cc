#include "ledger/libpq.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace ledger {
namespace {

// The configured directory comes first, then the names the loader finds by
// itself; a directory that no longer holds libpq (moved, uninstalled keg)
// falls through to them.
TEST(Libpq, LoadingFallsBackAlongTheCandidates) {
  const std::vector<std::string> from_gone_dir = libpq_candidates("/nonexistent/kestrel-lib");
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

}  // namespace
}  // namespace ledger
