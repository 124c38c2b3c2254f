// libpq, loaded the first time a ledger on a server is opened. A node whose
// ledger is a file never maps it: with the TLS, Kerberos and LDAP libraries
// it pulls in, linking it would more than double the start-up time of
// every run.
#pragma once

#include <libpq-fe.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ledger {

#define KESTREL_LIBPQ_FUNCTIONS(X)                                                        \
  X(PQconnectStartParams) X(PQconnectPoll) X(PQbackendPID) X(PQstatus) X(PQerrorMessage) X(PQfinish) \
  X(PQresultStatus) X(PQresultErrorField) X(PQresultErrorMessage) X(PQclear)              \
  X(PQcmdTuples) X(PQntuples) X(PQnfields) X(PQfname) X(PQftype) X(PQgetisnull)           \
  X(PQgetvalue) X(PQgetlength) X(PQconninfoParse) X(PQconninfoFree) X(PQfreemem)            \
  X(PQsetNoticeProcessor) X(PQsendQuery) X(PQsendQueryParams) X(PQgetResult) X(PQisBusy)  \
  X(PQconsumeInput) X(PQsetnonblocking) X(PQflush) X(PQsocket) X(PQgetCancel) X(PQcancel) \
  X(PQfreeCancel)

// The library's entry points, named as in libpq-fe.h.
struct Libpq {
#define KESTREL_LIBPQ_FIELD(name) decltype(&::name) name = nullptr;
  KESTREL_LIBPQ_FUNCTIONS(KESTREL_LIBPQ_FIELD)
#undef KESTREL_LIBPQ_FIELD
};

// Where libpq is looked for, in order: the directory pkg-config named when
// this was built (a keg-only Homebrew libpq is on no default path), then
// each of `system_dirs` (':'-separated: where this platform's packages put
// it). Absolute paths only, never a name for the loader to search: Apple's
// dlopen searches the working directory for one, and a run started in a
// repository holding a libpq would load it.
std::vector<std::string> libpq_candidates(const std::string& configured_dir,
                                          std::string_view system_dirs);

// The first of `candidates` that loads, or the error of the last one tried;
// a candidate that is not an absolute path is passed over.
std::expected<void*, std::string> open_first(const std::vector<std::string>& candidates);

// Loads libpq once per process; the error says what is missing and how to
// install it on this platform.
std::expected<const Libpq*, std::string> load_libpq();

}  // namespace ledger
