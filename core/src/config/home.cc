#include "config/home.h"

#include <unistd.h>

#include "util/sys.h"
#include "util/text.h"

namespace config {

std::optional<std::string> home_base(const std::optional<std::string>& explicit_home,
                                     const std::optional<std::string>& user_home,
                                     bool kestrel_dir_exists) {
  if (explicit_home && !explicit_home->empty()) return explicit_home;
  if (kestrel_dir_exists && user_home) return util::path_join(*user_home, ".kestrel");
  return std::nullopt;
}

std::optional<std::string> home_base_live() {
  const auto home = util::env_raw("HOME");
  const bool dir = home && util::is_directory(util::path_join(*home, ".kestrel"));
  return home_base(util::env_raw("KESTREL_HOME"), home, dir);
}

std::optional<std::string> home_base_for_init() {
  if (auto explicit_home = util::env_nonempty("KESTREL_HOME")) return explicit_home;
  if (auto home = util::env_raw("HOME")) return util::path_join(*home, ".kestrel");
  return std::nullopt;
}

std::expected<std::string, std::string> run_state_dir() {
  std::string base = "/var/tmp";
  if (auto chosen = util::env_nonempty("KESTREL_RUNTIME_DIR")) {
    if (!chosen->starts_with('/')) {
      return std::unexpected("KESTREL_RUNTIME_DIR must be an absolute path, got '" +
                             util::controls_escaped(*chosen) + "'");
    }
    base = std::move(*chosen);
  }
  return util::path_join(base, "kestrel-" + std::to_string(::geteuid()));
}

}  // namespace config
