#include "ledger/postgres.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>
#include <string>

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
    auto db = open_postgres(uri, std::chrono::milliseconds(1000), 1000);
    ASSERT_FALSE(db) << uri;
    EXPECT_FALSE(db.error().message.empty()) << uri;
    EXPECT_EQ(db.error().message.find("hunter"), std::string::npos) << db.error().message;
  }
}

// The options as libpq itself settles them for a connection: the list is
// handed to libpq's connect (to a socket directory that does not exist, so
// nothing is reached) and read back from the connection object.
std::map<std::string, std::string> as_libpq_reads(const ConnectionOptions& options) {
  void* lib = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return {};
  auto start = reinterpret_cast<decltype(&PQconnectStartParams)>(dlsym(lib, "PQconnectStartParams"));
  auto info = reinterpret_cast<decltype(&PQconninfo)>(dlsym(lib, "PQconninfo"));
  auto free_info = reinterpret_cast<decltype(&PQconninfoFree)>(dlsym(lib, "PQconninfoFree"));
  auto finish = reinterpret_cast<decltype(&PQfinish)>(dlsym(lib, "PQfinish"));
  std::vector<const char*> keys, values;
  for (const auto& [key, value] : options) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = start(keys.data(), values.data(), 1);
  std::map<std::string, std::string> read;
  if (PQconninfoOption* all = info(conn)) {
    for (PQconninfoOption* o = all; o->keyword != nullptr; ++o) {
      if (o->val != nullptr) read[o->keyword] = o->val;
    }
    free_info(all);
  }
  finish(conn);
  return read;
}

// Every connection carries keepalives and a TCP user timeout of the
// statement deadline (so a black-holed flow ends the connection at about
// the deadline, not after the kernel's quarter of an hour); a URI's own
// values win over them, and our client encoding wins over the URI's.
TEST(ConnectionOptions, CarryKeepalivesAndTheUserTimeoutUnlessTheUriSetsThem) {
  const std::string socket = "host=/nonexistent-kestrel-dir";
  auto ours = as_libpq_reads(connection_options("postgresql:///kestrel?" + socket,
                                                std::chrono::milliseconds(7000)));
  ASSERT_FALSE(ours.empty()) << "libpq.so.5 not loadable";
  EXPECT_EQ(ours["keepalives"], "1");
  EXPECT_EQ(ours["keepalives_idle"], "30");
  EXPECT_EQ(ours["keepalives_interval"], "10");
  EXPECT_EQ(ours["keepalives_count"], "3");
  EXPECT_EQ(ours["tcp_user_timeout"], "7000");
  EXPECT_EQ(ours["client_encoding"], "UTF8");
  EXPECT_EQ(ours["dbname"], "kestrel");

  auto site = as_libpq_reads(connection_options(
      "postgresql:///kestrel?" + socket +
          "&keepalives_idle=5&tcp_user_timeout=250&keepalives=0&client_encoding=LATIN1",
      std::chrono::milliseconds(7000)));
  EXPECT_EQ(site["keepalives"], "0");
  EXPECT_EQ(site["keepalives_idle"], "5");
  EXPECT_EQ(site["tcp_user_timeout"], "250");
  EXPECT_EQ(site["keepalives_count"], "3");
  EXPECT_EQ(site["client_encoding"], "UTF8");
}

}  // namespace
}  // namespace ledger
