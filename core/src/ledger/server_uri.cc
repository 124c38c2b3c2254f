#include "ledger/server_uri.h"

#include <memory>

#include "ledger/libpq.h"
#include "ledger/postgres.h"
#include "util/text.h"

namespace ledger {
namespace {

// The advice every refusal of a server URI ends with.
constexpr std::string_view kSpellingAdvice =
    " — check its spelling; inside the user name and password write '@' as %40, '/' as %2F, "
    "'?' as %3F and '%' as %25";

struct OptionsDeleter {
  const Libpq* api;
  void operator()(PQconninfoOption* options) const { api->PQconninfoFree(options); }
};

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Percent-encodes every byte outside the unreserved set and `also_plain`,
// which also keeps control characters and foreign bytes off the terminal.
std::string encoded(std::string_view text, std::string_view also_plain = "") {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || also_plain.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

// libpq quotes the pieces of a URI it cannot read, up to the whole URI;
// its reason is kept and every quoted piece longer than one punctuation
// mark (`expected ":" or "/"`) is left out.
std::string without_quoted_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t close = text[i] == '"' ? text.find('"', i + 1) : std::string_view::npos;
    if (close == std::string_view::npos) {
      if (text[i] != '\n') out += text[i];
      continue;
    }
    const std::string_view inner = text.substr(i + 1, close - i - 1);
    const bool mark =
        inner.size() == 1 && std::string_view(":/=]@,").find(inner[0]) != std::string_view::npos;
    out += '"';
    out += mark ? std::string(inner) : "…";
    out += '"';
    i = close;
  }
  return out;
}

// The options a URI set, as libpq read them, by keyword in libpq's order.
struct ReadOptions {
  std::vector<std::pair<std::string, std::string>> plain;
  std::vector<std::string> secrets;

  const std::string* find(std::string_view keyword) const {
    for (const auto& [key, value] : plain) {
      if (key == keyword) return &value;
    }
    return nullptr;
  }
};

bool is_port_list(const std::string& port) {
  for (const char c : port) {
    if ((c < '0' || c > '9') && c != ',') return false;
  }
  return true;
}

// Hosts (with their ports) that fit the authority part: names and
// addresses, not socket directories or empty entries.
std::optional<std::string> authority_hosts(const ReadOptions& read) {
  const std::string* host = read.find("host");
  const std::string* port = read.find("port");
  // A port without a host (say, beside hostaddr=) stays a parameter.
  if (host == nullptr) return port ? std::nullopt : std::optional<std::string>("");
  const std::vector<std::string> hosts = split_commas(*host);
  const std::vector<std::string> ports = port ? split_commas(*port) : std::vector<std::string>{};
  if (!ports.empty() && ports.size() != hosts.size()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string& h = hosts[i];
    if (h.empty() || h.front() == '/') return std::nullopt;
    if (i > 0) out += ',';
    out += h.find(':') != std::string::npos ? "[" + encoded(h, ":") + "]" : encoded(h);
    if (!ports.empty() && !ports[i].empty()) out += ":" + ports[i];
  }
  return out;
}

std::string shown_form(std::string_view scheme, const ReadOptions& read) {
  std::string out(scheme);
  out += "://";
  if (const std::string* user = read.find("user")) out += encoded(*user) + "@";
  const std::optional<std::string> hosts = authority_hosts(read);
  if (hosts) out += *hosts;
  if (const std::string* db = read.find("dbname")) out += "/" + encoded(*db);
  std::string query;
  for (const auto& [key, value] : read.plain) {
    if (key == "user" || key == "dbname") continue;
    if (hosts && (key == "host" || key == "port")) continue;
    query += query.empty() ? "?" : "&";
    query += key + "=" + encoded(value, "/:,");
  }
  return out + query;
}

}  // namespace

std::expected<ServerUri, std::string> read_server_uri(const std::string& uri) {
  auto api = load_libpq();
  if (!api) return std::unexpected("cannot reach the ledger server: " + api.error());
  char* error = nullptr;
  const std::unique_ptr<PQconninfoOption, OptionsDeleter> options(
      (*api)->PQconninfoParse(uri.c_str(), &error), OptionsDeleter{*api});
  if (!options) {
    const std::string reason = error != nullptr ? without_quoted_text(error) : "out of memory";
    (*api)->PQfreemem(error);
    return std::unexpected("the ledger server URI cannot be read (" + reason + ")" +
                           std::string(kSpellingAdvice));
  }
  ReadOptions read;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    // libpq marks the options a connection dialog must mask with '*'.
    const bool secret = o->dispchar != nullptr && std::string_view(o->dispchar).find('*') !=
                                                      std::string_view::npos;
    if (secret) {
      if (*o->val != '\0') read.secrets.emplace_back(o->val);
    } else {
      read.plain.emplace_back(o->keyword, o->val);
    }
  }
  // libpq ends the user part at the first '@' before any '/': a raw '@'
  // or '/' in a password leaves the rest of it in the host, the port or
  // the database name, where it would be shown and sent to a name server.
  for (const char* keyword : {"host", "hostaddr", "port", "dbname"}) {
    const std::string* value = read.find(keyword);
    if (value != nullptr && value->find('@') != std::string::npos) {
      return std::unexpected("the ledger server URI has an '@' that libpq does not read as the "
                             "end of the user name and password" + std::string(kSpellingAdvice));
    }
  }
  if (const std::string* port = read.find("port"); port != nullptr && !is_port_list(*port)) {
    return std::unexpected("the port of the ledger server URI is not a number" +
                           std::string(kSpellingAdvice));
  }
  const std::string_view scheme = uri.starts_with("postgres://") ? "postgres" : "postgresql";
  return ServerUri{shown_form(scheme, read), std::move(read.secrets)};
}

std::expected<std::string, std::string> uri_without_secrets(const std::string& uri) {
  auto read = read_server_uri(uri);
  if (!read) return std::unexpected(read.error());
  return std::move(read->shown);
}

std::string without_secrets(std::string text, const std::vector<std::string>& secrets) {
  const auto word_char = [&](std::size_t i) {
    const char c = text[i];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    // libpq quotes the values it read ("invalid integer value \"x1\" for
    // connection option \"port\""); the rest of its text is its own words
    // and numbers, where a short secret may well occur by chance.
    for (std::size_t open = text.find('"'); open != std::string::npos;) {
      const std::size_t close = text.find('"', open + 1);
      if (close == std::string::npos) break;
      std::size_t end_of_value = close;
      for (std::size_t at = text.find(secret, open + 1);
           at != std::string::npos && at + secret.size() <= end_of_value;) {
        const std::size_t end = at + secret.size();
        if (word_char(at - 1) || word_char(end)) {
          at = text.find(secret, at + 1);
          continue;
        }
        text.replace(at, secret.size(), "***");
        end_of_value = end_of_value + 3 - secret.size();
        at = text.find(secret, at + 3);
      }
      open = text.find('"', end_of_value + 1);
    }
  }
  return text;
}

bool is_keyword_conninfo(std::string_view location) {
  const std::string_view text = util::trim(location);
  std::size_t end = 0;
  const auto keyword_char = [&](std::size_t i) {
    const char c = text[i];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           (i > 0 && c >= '0' && c <= '9');
  };
  while (end < text.size() && keyword_char(end)) ++end;
  if (end == 0) return false;
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
  return end < text.size() && text[end] == '=';
}

std::optional<std::string> foreign_uri_refusal(std::string_view location) {
  if (is_server_uri(location)) return std::nullopt;
  if (is_keyword_conninfo(location)) {
    return "the ledger location is a key=value connection string, which is not shown (it may "
           "hold a password) — write it as a postgresql:// URI, with the password in ~/.pgpass";
  }
  const std::string_view text = util::trim(location);
  // RFC 3986: a letter, then letters, digits, '+', '-' and '.'.
  const auto in_scheme = [&](std::size_t i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
  };
  std::size_t end = 0;
  while (end < text.size() && in_scheme(end)) ++end;
  if (end == 0 || text.substr(end, 3) != "://") return std::nullopt;
  const std::string scheme(text.substr(0, end));
  if (is_server_uri(text)) {
    return "the ledger location has white space around its server URI — write the URI alone";
  }
  const std::string lowered = util::ascii_lower(scheme);
  if (lowered == "postgresql" || lowered == "postgres") {
    return "the ledger location's URI scheme '" + scheme +
           "' is not in lower case — write postgresql:// or postgres://";
  }
  return "the ledger location is a '" + scheme +
         "' URI, which names no ledger this program opens — a ledger on a server is a "
         "postgresql:// or postgres:// URI, a ledger file a path";
}

}  // namespace ledger
