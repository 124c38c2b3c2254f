#include "config/home.h"

#include "util/sys.h"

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

std::optional<std::string> run_lock_dir() {
  if (auto home = home_base_live()) return util::path_join(*home, "var/locks");
  const auto state = util::env_nonempty("XDG_STATE_HOME");
  if (state && state->starts_with('/')) return util::path_join(*state, "kestrel/locks");
  const auto home = util::env_nonempty("HOME");
  if (home && home->starts_with('/')) return util::path_join(*home, ".local/state/kestrel/locks");
  return std::nullopt;
}

}  // namespace config
