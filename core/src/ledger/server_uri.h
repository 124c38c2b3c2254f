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

// `text` with every occurrence of each non-empty secret replaced by "***".
std::string without_secrets(std::string text, const std::vector<std::string>& secrets);

// The refusal of a location that looks like a URI ("word://" after trimming,
// in any case) without being one of the server URIs this program opens; a
// mistyped scheme must not be taken for a file name and printed whole.
// Nothing when the location is not URI-shaped or is a server URI.
std::optional<std::string> foreign_uri_refusal(std::string_view location);

}  // namespace ledger
