#include "ledger/server_uri.h"

#include <gtest/gtest.h>

namespace ledger {
namespace {

// The shown form is libpq's reading put back together: every spelling of a
// secret libpq takes is left out, and the rest is kept.
TEST(ServerUriShown, IsLibpqsReadingWithoutItsSecrets) {
  struct Case {
    const char* uri;
    const char* shown;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"postgresql://u:s3cret@db.example:5432/fleet", "postgresql://u@db.example:5432/fleet",
       {"s3cret"}},
      {"postgres://u:p%40ss@h1,h2/fleet?sslmode=verify-full",
       "postgres://u@h1,h2/fleet?sslmode=verify-full", {"p@ss"}},
      {"postgresql://fleet:ab?cd@host/db", "postgresql://fleet@host/db", {"ab?cd"}},
      {"postgresql://u@host/db?pass%77ord=x1&%70assword=x2", "postgresql://u@host/db", {"x2"}},
      {"postgresql://u@host/db?password=s3cret&sslmode=require&sslpassword=k3y",
       "postgresql://u@host/db?sslmode=require", {"s3cret", "k3y"}},
      {"postgresql:///db?host=/run/pg&password=x", "postgresql:///db?host=/run/pg", {"x"}},
      {"postgresql://h1:5432,h2:5433/db", "postgresql://h1:5432,h2:5433/db", {}},
      {"postgresql://h1,h2:5433/db", "postgresql://h1,h2:5433/db", {}},
      {"postgresql://u@/db?hostaddr=127.0.0.1&port=1",
       "postgresql://u@/db?hostaddr=127.0.0.1&port=1", {}},
      {"postgresql:///db?port=5433", "postgresql:///db?port=5433", {}},
      {"postgresql://[::1]:5432/db", "postgresql://[::1]:5432/db", {}},
      {"postgresql://host/db", "postgresql://host/db", {}},
      {"postgresql://", "postgresql://", {}},
      // Values are shown percent-encoded: a control character in a user
      // name cannot reach the terminal.
      {"postgresql://a%1Bb@host/d%20b?application_name=x%07y",
       "postgresql://a%1Bb@host/d%20b?application_name=x%07y", {}},
  };
  for (const Case& c : cases) {
    auto read = read_server_uri(c.uri);
    ASSERT_TRUE(read) << c.uri << ": " << read.error();
    EXPECT_EQ(read->shown, c.shown) << c.uri;
    EXPECT_EQ(read->secrets, c.secrets) << c.uri;
  }
}

// A URI libpq cannot read, or reads with a piece of the password outside
// the user part, is refused by a message holding none of it.
TEST(ServerUriShown, AnAmbiguousOrUnreadableUriIsRefusedWithoutItsText) {
  for (const char* uri : {"postgresql://fleet:s3cr/et@host/db", "postgresql://u:a@b@host/db",
                          "postgresql://u:a@b:c@host/db", "postgresql://fleet:s3cret",
                          "postgresql://u:s3cr%zzet@host/db", "postgresql://u@h/db?PASSWORD=s3cret",
                          "postgresql://[::1/s3cret"}) {
    auto read = read_server_uri(uri);
    ASSERT_FALSE(read) << uri << " shown as " << read->shown;
    for (const char* piece : {"s3cr", "/et", "b@host", "c@host", "fleet", "PASSWORD"}) {
      EXPECT_EQ(read.error().find(piece), std::string::npos) << uri << ": " << read.error();
    }
  }
}

TEST(ServerUriShown, SecretsAreTakenOutOfLibpqsTexts) {
  EXPECT_EQ(without_secrets("password \"ab\" for ab-ab", {"ab", ""}),
            "password \"***\" for ab-ab");
  EXPECT_EQ(without_secrets("in \"u:ab@h/ab\" and \"xab\"", {"ab"}),
            "in \"u:***@h/***\" and \"xab\"");
  EXPECT_EQ(without_secrets("\"aaaa\"", {"aa"}), "\"aaaa\"");
  EXPECT_EQ(without_secrets("no secret", {}), "no secret");
  // A short secret that is also a word or number of libpq's own text stays
  // unmasked there: "port ***" would tell the password.
  const std::string text =
      "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password "
      "authentication failed for user \"fleet\"";
  EXPECT_EQ(without_secrets(text, {"5432"}), text);
  EXPECT_EQ(without_secrets(text, {"t"}), text);
}

// A libpq key=value string may hold a password: it is refused, and its
// text shows nowhere.
TEST(ForeignUri, AKeywordConnectionStringIsRefusedWithoutBeingShown) {
  for (const char* location : {"host=db user=fleet password=hunter2", " dbname = fleet",
                               "password=hunter2", "sslmode=require host=db"}) {
    EXPECT_TRUE(is_keyword_conninfo(location)) << location;
    const auto refusal = foreign_uri_refusal(location);
    ASSERT_TRUE(refusal) << location;
    EXPECT_TRUE(refusal->starts_with("the ledger location is a key=value connection string"))
        << *refusal;
    EXPECT_EQ(refusal->find("hunter2"), std::string::npos) << *refusal;
    EXPECT_EQ(refusal->find("fleet"), std::string::npos) << *refusal;
  }
  for (const char* location : {"ledger.db", "/srv/a=b.db", "./x=y", "=x", "my ledger.db"}) {
    EXPECT_FALSE(is_keyword_conninfo(location)) << location;
  }
}

// The URI handed on to the engine reaches the same server as the same user,
// without any spelling of the password.
TEST(ServerUriShown, TheUriHandedOnHasNoPassword) {
  auto handed = uri_without_secrets("postgresql://fleet:hunter2@db.example:5433/fleet?"
                                    "sslmode=verify-full&sslpassword=k3y");
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(*handed, "postgresql://fleet@db.example:5433/fleet?sslmode=verify-full");
  auto socket = uri_without_secrets("postgres:///kestrel?host=/tmp/pg%20dir&password=x");
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_EQ(*socket, "postgres:///kestrel?host=/tmp/pg%20dir");
  EXPECT_FALSE(uri_without_secrets("postgresql://u:a@b@host/db"));
}

TEST(ForeignUri, OnlyUriShapedLocationsOtherThanTheServerOnesAreRefused) {
  for (const char* location : {"POSTGRESQL://u:pw@h/db", " postgresql://u:pw@h/db",
                               "postgresql://u:pw@h/db\n" /* trailing: is_server_uri */,
                               "postgresql+psycopg2://u:pw@h/db", "file:///tmp/ledger.db",
                               "\tPostgres://h/db", "s3://bucket/ledger.db"}) {
    const auto refusal = foreign_uri_refusal(location);
    if (std::string_view(location).starts_with("postgresql://")) {
      EXPECT_FALSE(refusal) << location;
      continue;
    }
    ASSERT_TRUE(refusal) << location;
    EXPECT_EQ(refusal->find("pw"), std::string::npos) << *refusal;
    EXPECT_EQ(refusal->find("u:"), std::string::npos) << *refusal;
  }
  for (const char* location : {"ledger.db", "/srv/ledger.db", "file:ledger.db", "./x://y",
                               "postgresql:/h/db", "1a://x", "://x", "a b://c"}) {
    EXPECT_FALSE(foreign_uri_refusal(location)) << location;
  }
}

}  // namespace
}  // namespace ledger
