// The two verbs' --timeout readers: whole seconds with a unit or none, each
// verb with its own default and cap; a value above the cap is cut to it
// with a warning, anything that is not such a number is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "cli/run_verb.h"
#include "cli/suggest.h"
#include "cli/work_verb.h"

namespace cli {
namespace {

using std::chrono::seconds;
using Reader = std::function<std::expected<Deadline, AgentError>(const std::optional<std::string>&)>;

struct Case {
  std::optional<std::string> text;
  seconds want;
  bool warned = false;
};

void check(const char* verb, const Reader& read, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string shown = c.text.value_or("(absent)");
    const auto d = read(c.text);
    ASSERT_TRUE(d.has_value()) << verb << " --timeout " << shown;
    EXPECT_EQ(d->value, c.want) << verb << " --timeout " << shown;
    EXPECT_EQ(!d->warning.empty(), c.warned) << verb << " --timeout " << shown;
  }
}

TEST(DeadlineOption, RunDefaultsToTenMinutesAndStopsAtAnHour) {
  check("run", run_timeout,
        {{std::nullopt, seconds(600)},
         {"1", seconds(1)},
         {"+30", seconds(30)},
         {"90s", seconds(90)},
         {"5m", seconds(300)},
         {"60m", seconds(3600)},
         {"1h", seconds(3600)},
         {"3600", seconds(3600)},
         {"3601", seconds(3600), true},
         {"61m", seconds(3600), true},
         {"2h", seconds(3600), true},
         {"18446744073709551615", seconds(3600), true},
         {"99999999999999999999", seconds(3600), true}});
  const auto w = run_timeout("99999");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->warning,
            "warning: --timeout 99999 is above the 3600s limit of `run` — the run gets 3600s");
}

TEST(DeadlineOption, WorkDefaultsToHalfAnHourAndStopsAtTwoHours) {
  check("work", work_timeout,
        {{std::nullopt, seconds(1800)},
         {"3601", seconds(3601)},
         {"2h", seconds(7200)},
         {"7201", seconds(7200), true},
         {"121m", seconds(7200), true}});
}

TEST(DeadlineOption, AnythingButWholeSecondsWithAUnitIsRefused) {
  for (const char* bad :
       {"", "0", "0s", "-1", "abc", "5min", "1e9", "2.5", " 2", "2 ", "m", "+", "5M", "5d", "1h30m"}) {
    for (const Reader& read : {Reader(run_timeout), Reader(work_timeout)}) {
      const auto d = read(std::string(bad));
      ASSERT_FALSE(d.has_value()) << bad;
      EXPECT_EQ(d.error().message,
                "--timeout needs a positive whole number of seconds, optionally with a unit s, m "
                "or h (90, 5m, 1h), got '" + std::string(bad) + "'");
    }
  }
}

TEST(Closest, OnlySlipsOfTheKeyboardAreSuggested) {
  const std::vector<std::string_view> engines = {"glm", "gemini", "claude", "zai", "local",
                                                 "kiln-agent"};
  EXPECT_EQ(closest("claud", engines), "claude");
  EXPECT_EQ(closest("CLAUDE", engines), "claude");
  EXPECT_EQ(closest("gmeini", engines), "gemini");  // one swap
  EXPECT_EQ(closest("kiln_agnt", engines), "kiln-agent");
  EXPECT_EQ(closest("glx", engines), "glm");
  EXPECT_EQ(closest("hello", engines), std::nullopt);
  EXPECT_EQ(closest("go", engines), std::nullopt);  // two edits on a short word
  EXPECT_EQ(closest(std::string(200, 'a'), engines), std::nullopt);
}

}  // namespace
}  // namespace cli
