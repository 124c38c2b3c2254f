// The user-facing texts of resolution errors and warnings. Each value keeps
// the texts it shows as a list: the fixed ones first, then, for the kinds
// that list names, the names themselves.
#include <string>
#include <vector>

#include "registry.h"
#include "util/text.h"

namespace registry {

namespace {

// A message is built from whatever the value carries; a short field list
// (a caller's mistake) shows empty texts rather than reading past the end.
struct Fields {
  const std::vector<std::string>& all;

  const std::string& operator[](std::size_t i) const {
    static const std::string kNone;
    return i < all.size() ? all[i] : kNone;
  }
  std::string list_from(std::size_t i) const {
    if (i >= all.size()) return "";
    return util::join(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(i),
                                               all.end()),
                      ", ");
  }
};

}  // namespace

RegistryError::RegistryError(Kind kind, std::vector<std::string> fields)
    : kind_(kind), fields_(std::move(fields)) {}

std::string RegistryError::message() const {
  const Fields f{fields_};
  switch (kind_) {
    case Kind::NoSuchLane:
      return "unknown lane '" + f[0] + "'. Known lanes: " + f.list_from(1);
    case Kind::NoSuchRoute:
      return "unknown route '" + f[0] + "'. Known routes: " + f.list_from(1);
    case Kind::NoSuchHarness:
      return "unknown harness '" + f[0] + "'. Known harnesses: " + f.list_from(1);
    case Kind::LaneRouteMissing:
      return "lane '" + f[0] + "' names route '" + f[1] + "', which is not in the registry";
    case Kind::LaneHarnessMissing:
      return "lane '" + f[0] + "' names harness '" + f[1] + "', which is not in the registry";
    case Kind::ModelNotServed:
      return "route '" + f[0] + "' does not serve model '" + f[1] + "'. It serves: " +
             f.list_from(2);
    case Kind::HarnessNotInstalled:
      return "harness '" + f[0] + "' needs `" + f[1] + "`, which is not installed here";
    case Kind::KeyNotSet:
      return "route '" + f[0] + "' needs $" + f[1] + ", which is not set";
  }
  return "";
}

Warning::Warning(Kind kind, std::vector<std::string> fields)
    : kind_(kind), fields_(std::move(fields)) {}

std::string Warning::message() const {
  const Fields f{fields_};
  switch (kind_) {
    case Kind::UncachedPlan:
      return "harness '" + f[0] + "' does not cache context, and '" + f[1] +
             "' is a prepaid plan — every turn re-sends the whole transcript against a "
             "monthly ceiling";
    case Kind::DialectMismatch:
      return "harness '" + f[0] + "' speaks " + f[1] + " but route '" + f[2] + "' speaks " +
             f[3] + " — a translating proxy has to be in the path";
    case Kind::UnpinnedRoute:
      return "harness '" + f[0] + "' cannot be pointed at a route, and '" + f[1] +
             "' is served by " + f.list_from(2) +
             " — its own config decides which, so the billing here is not ours to promise";
  }
  return "";
}

}  // namespace registry
