// How a ledger server's URI appears in messages. The shown form is rebuilt
// from libpq's own reading of the URI, never cut out of its text: a
// password hides in whatever spelling libpq accepts (the user part, a
// password= parameter, a percent-encoded key), and a URI that libpq reads
// differently from how it looks (a raw '@' or '/' in a password) is refused
// instead of shown.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ledger {

// A server URI as libpq reads it.
struct ServerUri {
  // scheme://user@host:port/dbname?options, with every option libpq marks
  // secret (password, sslpassword) left out and the rest percent-encoded.
  std::string shown;
  // The values of those secret options, to keep out of libpq's own texts.
  std::vector<std::string> secrets;
};

// Reads a postgresql:// or postgres:// URI with libpq. The error is a whole
// message that shows nothing of the URI but its scheme.
std::expected<ServerUri, std::string> read_server_uri(const std::string& uri);

// The URI to hand to another program (the engine's environment): libpq's
// reading of `uri` put back together without its secrets, so it reaches the
// same server as the same user and takes its password from PGPASSWORD,
// PGPASSFILE or ~/.pgpass. The error is read_server_uri's.
std::expected<std::string, std::string> uri_without_secrets(const std::string& uri);

// libpq's `text` with each non-empty secret replaced by "***" where it
// stands as a value: inside a quoted value, with no letter or digit right
// before or after it ("\"secret\"", "\"user:secret@host\""). Elsewhere it is
// left alone: masking every occurrence of a short secret would point at it
// ("port ***" for a password "5432").
std::string without_secrets(std::string text, const std::vector<std::string>& secrets);

// Whether a ledger location is a libpq key=value connection string
// ("host=db user=fleet password=…"): it begins with a keyword and "=". Such
// a string may carry a password, so it is refused without being shown.
bool is_keyword_conninfo(std::string_view location);

// The refusal of a location that looks like a URI ("word://" after trimming,
// in any case) without being one of the server URIs this program opens, or
// like a key=value connection string; neither must be taken for a file name
// and printed whole. Nothing when the location is a server URI or neither.
std::optional<std::string> foreign_uri_refusal(std::string_view location);

}  // namespace ledger
