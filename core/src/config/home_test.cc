#include "config/home.h"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(HomeBase, ExplicitWinsThenExistingDotKestrel) {
  EXPECT_EQ(home_base("/x", "/h", true), "/x");
  EXPECT_EQ(home_base("rel", std::nullopt, false), "rel");
  EXPECT_EQ(home_base("", "/h", true), "/h/.kestrel");
  EXPECT_EQ(home_base(std::nullopt, "/h", false), std::nullopt);
  EXPECT_EQ(home_base(std::nullopt, "", true), ".kestrel");
  EXPECT_EQ(home_base(std::nullopt, std::nullopt, true), std::nullopt);
}

}  // namespace
}  // namespace config
