// Building the effective registry: the catalogue, with the fleet's file
// laid over it when that file can be used.
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "builtin.h"
#include "registry.h"
#include "util/sys.h"
#include "util/text.h"

namespace registry {

namespace {

// One command may load the registry several times (resolve, then the
// provider projection); the user needs to hear about a broken file once.
bool first_report_for(const std::string& path) {
  static std::mutex guard;
  static std::set<std::string> reported;
  const std::lock_guard<std::mutex> lock(guard);
  return reported.insert(path).second;
}

void report_ignored(const std::string& path, const std::string& error) {
  if (!first_report_for(path)) return;
  const std::string line = "agent-registry: ignoring " + util::utf8_lossy(path) + " — " + error +
                           ". The built-in table is in use; nothing in that file took effect.\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Registry load(const std::optional<std::string>& path) {
  Registry registry{builtin::routes(), builtin::harnesses(), builtin::lanes()};
  if (!path) return registry;
  // A missing or unreadable file is the normal case on a fresh node. Only a
  // regular file is read: opening a FIFO or a device could block forever.
  if (!util::is_regular_file(*path)) return registry;
  const std::optional<std::string> text = util::read_file(*path);
  if (!text || !util::is_utf8(*text)) return registry;
  std::expected<Registry, std::string> file = parse_registry(*text);
  if (!file) {
    report_ignored(*path, file.error());
    return registry;
  }
  registry.merge(std::move(*file));
  return registry;
}

}  // namespace registry
