// The two verbs' --timeout readers: each keeps its own default and its own
// cap, so a value at the cap passes and anything above it is cut to it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "cli/run_verb.h"
#include "cli/work_verb.h"

namespace cli {
namespace {

using std::chrono::seconds;

struct Case {
  Args args;
  seconds want;
};

void check(const char* verb, const std::function<seconds(const Args&)>& read,
           const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string shown = c.args.empty() ? "(absent)" : c.args.back();
    EXPECT_EQ(read(c.args), c.want) << verb << " --timeout " << shown;
  }
}

TEST(DeadlineOption, RunDefaultsToTenMinutesAndStopsAtAnHour) {
  check("run", run_timeout,
        {{{}, seconds(600)},
         {{"--timeout", "abc"}, seconds(600)},
         {{"--timeout", "1"}, seconds(1)},
         {{"--timeout", "3599"}, seconds(3599)},
         {{"--timeout", "3600"}, seconds(3600)},
         {{"--timeout", "3601"}, seconds(3600)},
         {{"--timeout", "7200"}, seconds(3600)},
         {{"--timeout", "18446744073709551615"}, seconds(3600)}});
}

TEST(DeadlineOption, WorkDefaultsToHalfAnHourAndStopsAtTwoHours) {
  check("work", work_timeout,
        {{{}, seconds(1800)},
         {{"--timeout", "-5"}, seconds(1800)},
         {{"--timeout", "3601"}, seconds(3601)},
         {{"--timeout", "7199"}, seconds(7199)},
         {{"--timeout", "7200"}, seconds(7200)},
         {{"--timeout", "7201"}, seconds(7200)},
         {{"--timeout", "18446744073709551615"}, seconds(7200)}});
}

}  // namespace
}  // namespace cli
