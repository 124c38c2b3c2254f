// A ledger server's URI is shown in messages without its password, in
// every spelling libpq accepts for one; a URI libpq would read differently
// from how it looks, and a mistyped scheme, are refused with a message
// that shows nothing of the URI. Each case runs against the test server
// (up, but refusing the role) and against a socket directory where no
// server listens.
#include <gtest/gtest.h>

#include "ledger_fixture.h"
#include "sandbox.h"

namespace e2e {
namespace {

constexpr const char* kSpelling =
    " — check its spelling; inside the user name and password write '@' as %40, '/' as %2F, "
    "'?' as %3F and '%' as %25";

struct Case {
  std::string what;
  std::string uri;       // "{D}" stands for the socket directory
  std::string expected;  // the message after "kestrel-agent: "; "{D}" as above
  std::vector<std::string> secrets;
  bool whole = false;    // `expected` is the whole line, not its start
};

std::string with_dir(std::string text, const std::string& dir) {
  for (std::size_t at = text.find("{D}"); at != std::string::npos; at = text.find("{D}", at)) {
    text.replace(at, 3, dir);
  }
  return text;
}

std::vector<Case> cases() {
  const std::string reach = "cannot reach the ledger server ";
  const std::string shown = reach + "postgresql://fleet@/kestrel?host={D}: ";
  return {
      {"'?' in the password", "postgresql://fleet:pw1?sec2@/kestrel?host={D}", shown,
       {"pw1", "sec2"}},
      {"percent-encoded key", "postgresql://fleet@/kestrel?host={D}&pass%77ord=sec3x", shown,
       {"sec3x"}},
      {"percent-encoded first letter", "postgresql://fleet@/kestrel?%70assword=sec4x&host={D}",
       shown, {"sec4x"}},
      {"sslpassword", "postgresql://fleet:sec5a@/kestrel?sslpassword=sec5b&host={D}", shown,
       {"sec5a", "sec5b"}},
      {"other options stay", "postgres://fleet:sec6x@/kestrel?host={D}&application_name=a%20b",
       reach + "postgres://fleet@/kestrel?host={D}&application_name=a%20b: ", {"sec6x"}},
      {"password=, twice", "postgresql://fleet@/kestrel?password=sec7a&host={D}&password=sec7b",
       shown, {"sec7a", "sec7b"}},
      {"key libpq does not take", "postgresql://fleet@/kestrel?host={D}&PASSWORD=sec8x",
       "the ledger server URI cannot be read (invalid URI query parameter: \"…\")" +
           std::string(kSpelling),
       {"sec8x", "PASSWORD"}, true},
      {"'/' in the password", "postgresql://fleet:pw9/sec9@/kestrel?host={D}",
       "the ledger server URI has an '@' that libpq does not read as the end of the user name "
       "and password" + std::string(kSpelling),
       {"pw9", "sec9"}, true},
      {"raw '@' in the password", "postgresql://fleet:sec10@t4il@127.0.0.1:1/kestrel",
       "the ledger server URI has an '@' that libpq does not read as the end of the user name "
       "and password" + std::string(kSpelling),
       {"sec10", "t4il"}, true},
      {"password in the port", "postgresql://fleet:sec11x/kestrel?host={D}",
       "the port of the ledger server URI is not a number" + std::string(kSpelling),
       {"sec11x"}, true},
      {"undecodable password", "postgresql://fleet:sec12%zz@/kestrel?host={D}",
       "the ledger server URI cannot be read (invalid percent-encoded token: \"…\")" +
           std::string(kSpelling),
       {"sec12"}, true},
      {"scheme in capitals", "POSTGRESQL://fleet:sec13x@/kestrel?host={D}",
       "the ledger location's URI scheme 'POSTGRESQL' is not in lower case — write "
       "postgresql:// or postgres://",
       {"sec13x", "fleet"}, true},
      {"leading space", " postgresql://fleet:sec14x@/kestrel?host={D}",
       "the ledger location has white space around its server URI — write the URI alone",
       {"sec14x", "fleet"}, true},
      {"driver in the scheme", "postgresql+psycopg2://fleet:sec15x@/kestrel?host={D}",
       "the ledger location is a 'postgresql+psycopg2' URI, which names no ledger this program "
       "opens — a ledger on a server is a postgresql:// or postgres:// URI, a ledger file a path",
       {"sec15x", "fleet"}, true},
  };
}

void check_every_case(const std::string& dir, const std::string& label) {
  for (const Case& c : cases()) {
    Sandbox sb;
    sb.set_env("KESTREL_LEDGER", with_dir(c.uri, dir));
    for (const bool json : {false, true}) {
      std::vector<std::string> args = {"work", "g-1"};
      if (json) args.push_back("--json");
      const Result r = sb.run(args);
      const std::string where = label + ", " + c.what + (json ? ", --json" : "");
      EXPECT_EQ(r.code, 2) << where;
      EXPECT_EQ(r.out, "") << where;
      const std::string expected = "kestrel-agent: " + with_dir(c.expected, dir);
      const std::string last = lines(r.err).empty() ? "" : lines(r.err).back();
      if (c.whole) {
        EXPECT_EQ(last, expected) << where;
      } else {
        EXPECT_TRUE(last.starts_with(expected)) << where << ": " << r.err;
        EXPECT_GT(last.size(), expected.size()) << where << ": libpq's reason is kept";
      }
      for (const std::string& secret : c.secrets) {
        EXPECT_EQ(r.err.find(secret), std::string::npos) << where << ": " << r.err;
      }
    }
  }
}

class PgServerUri : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_server()) GTEST_SKIP() << "needs the test server ($KESTREL_TEST_PG)";
  }
};

// The server answers and refuses the role: libpq's reason names the role.
TEST_F(PgServerUri, NoMessageOfARunningServerShowsAPassword) {
  check_every_case(server_dir(), "server up");
}

TEST_F(PgServerUri, NoMessageOfAServerThatIsDownShowsAPassword) {
  Sandbox sb;
  sb.write_file(sb.root() + "/no-server/.keep", "");
  check_every_case(sb.root() + "/no-server", "server down");
}

}  // namespace
}  // namespace e2e
