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

Registry load_over(Registry registry, const std::string& path) {
  // A missing or unreadable file is the normal case on a fresh node, and a
  // FIFO or device there is treated the same way (never read).
  const auto text = util::read_file(path, kMaxFileBytes);
  if (!text && text.error() == util::FileRefusal::TooLarge) {
    report_ignored(path, "the file is larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB");
    return registry;
  }
  if (!text || !util::is_utf8(*text)) return registry;
  std::expected<Registry, std::string> file = parse_registry(*text);
  if (!file) {
    report_ignored(path, file.error());
    return registry;
  }
  registry.merge(std::move(*file));
  return registry;
}

}  // namespace

Registry load(const std::optional<std::string>& path) {
  Registry registry{builtin::routes(), builtin::harnesses(), builtin::lanes()};
  if (!path) return registry;
  // A file too large for the memory at hand is ignored like a broken one.
  try {
    return load_over(std::move(registry), *path);
  } catch (const std::bad_alloc&) {
    report_ignored(*path, "out of memory while reading it");
    return Registry{builtin::routes(), builtin::harnesses(), builtin::lanes()};
  }
}

}  // namespace registry
