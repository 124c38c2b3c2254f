#include "cli/progress.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

using std::chrono::seconds;

TEST(Progress, DurationsRollOverAtMinutesAndHours) {
  const std::pair<long long, const char*> cases[] = {
      {0, "0s"},        {59, "59s"},          {60, "1m00s"},       {65, "1m05s"},
      {3599, "59m59s"}, {3600, "1h00m00s"},   {7209, "2h00m09s"},  {-3, "0s"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(short_duration(seconds(n)), text) << n;
}

TEST(Progress, TextShortensToFitTheTerminal) {
  const std::string full = "  running · 1m05s of 10m00s";
  EXPECT_EQ(progress_text(seconds(65), seconds(600), 0), full);
  EXPECT_EQ(progress_text(seconds(65), seconds(600), 80), full);
  // 27 characters: 28 columns hold it with the last one free, 27 do not.
  EXPECT_EQ(progress_text(seconds(65), seconds(600), 28), full);
  EXPECT_EQ(progress_text(seconds(65), seconds(600), 27), "  running · 1m05s");
  EXPECT_EQ(progress_text(seconds(65), seconds(600), 10), "");
}

}  // namespace
}  // namespace cli
