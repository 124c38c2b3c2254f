// What a closed run reports as its evidence is what the ledger stored, on
// either backend: a file keeps any text, a server's text cannot hold NUL.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "work_world.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;

// A valid JSON report whose answer holds a NUL, escaped as JSON requires.
TEST(WorkStoredEvidence, ANulInTheAnswerIsReportedAsStored) {
  WorkWorld w;
  w.goal("g-nul");
  w.engine(prints(R"({"ok":true,"text":"first half\u0000second half"})"));
  auto r = w.work({"g-nul", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json j = Json::parse(r.out);
  const std::string stored = text_of(w.goal_row("g-nul"), "assessment_note");
  EXPECT_EQ(j["evidence"].get<std::string>(), stored);
  const std::string kept = on_server() ? std::string("first half\xEF\xBF\xBDsecond half")
                                       : std::string("first half\0second half", 22);
  EXPECT_TRUE(stored.starts_with(kept)) << stored;
}

}  // namespace
}  // namespace e2e
