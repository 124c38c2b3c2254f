#include "ledger/postgres.h"

#include <gtest/gtest.h>

namespace ledger {
namespace {

TEST(ServerUri, OnlyThePostgresSchemesSelectTheServer) {
  EXPECT_TRUE(is_server_uri("postgresql://h/db"));
  EXPECT_TRUE(is_server_uri("postgres:///db?host=/run/pg"));
  EXPECT_FALSE(is_server_uri("PostgreSQL://h/db"));
  EXPECT_FALSE(is_server_uri("postgresql:/h/db"));
  EXPECT_FALSE(is_server_uri("file:ledger.db"));
  EXPECT_FALSE(is_server_uri("./postgresql://x"));
}

TEST(ServerUri, ParametersBecomeDollarsOutsideQuotes) {
  EXPECT_EQ(dollar_parameters("UPDATE t SET a = ?1, b = ?12 WHERE c IN ('', ?2)"),
            "UPDATE t SET a = $1, b = $12 WHERE c IN ('', $2)");
  EXPECT_EQ(dollar_parameters("SELECT '?1', \"?2\", ?3, 'it''s ?4'"),
            "SELECT '?1', \"?2\", $3, 'it''s ?4'");
  EXPECT_EQ(dollar_parameters("SELECT ? , ?x"), "SELECT ? , ?x");
}

// libpq quotes the pieces of a URI it cannot read; the error must still
// not carry the password, raw or decoded.
TEST(ServerUri, ConnectErrorsNeverHoldThePassword) {
  for (const char* uri : {"postgresql://u:hunter%zz2@/db?host=/nonexistent-kestrel",
                          "postgresql://u:hunter2@/db?host=/nonexistent-kestrel&port=x1",
                          "postgresql:///db?host=/nonexistent-kestrel&password=hunter2"}) {
    auto db = open_postgres(uri, 2, std::chrono::milliseconds(1000), 1000);
    ASSERT_FALSE(db) << uri;
    EXPECT_FALSE(db.error().message.empty()) << uri;
    EXPECT_EQ(db.error().message.find("hunter"), std::string::npos) << db.error().message;
  }
}

}  // namespace
}  // namespace ledger
