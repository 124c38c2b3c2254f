// The small behaviours that live on the records themselves: the model
// builders the catalogue is written with, and the checks that read the
// process environment and the file system at the moment they are asked.
#include <array>
#include <string>
#include <string_view>

#include "registry.h"
#include "util/sys.h"
#include "util/text.h"

namespace registry {

Model Model::thinks_by_default(std::vector<std::string> levels) const {
  Model out = *this;
  out.thinking = Thinking::Optional;
  out.efforts = std::move(levels);
  return out;
}

Model Model::thinks_throttled(std::vector<std::string> levels) const {
  Model out = *this;
  out.thinking = Thinking::Mandatory;
  out.efforts = std::move(levels);
  return out;
}

bool Route::key_present() const {
  if (env_key.empty()) return true;
  const auto value = util::env_text(env_key.c_str());
  return value && !util::is_blank(*value);
}

namespace {

bool exists_in(std::string_view dir, std::string_view program) {
  return !dir.empty() && util::path_exists(util::path_join(dir, program));
}

}  // namespace

bool Harness::found_on_path(std::string_view program) {
  if (program.empty()) return true;
  if (program.find('/') != std::string_view::npos) {
    return util::path_exists(std::string(program));
  }
  // Agent CLIs are commonly installed per user (pipx, npm's global prefix)
  // in directories a login shell adds to PATH but a launchd or cron
  // environment does not, so those are searched ahead of PATH.
  const std::string home = util::env_text("HOME").value_or("");
  const std::array<std::string, 5> usual{home + "/.local/bin", home + "/.npm-global/bin",
                                         "/usr/local/bin", "/usr/bin", "/opt/homebrew/bin"};
  for (const std::string& dir : usual) {
    if (exists_in(dir, program)) return true;
  }
  const std::string path = util::env_text("PATH").value_or("");
  for (const std::string_view dir : util::split_search_path(path)) {
    if (exists_in(dir, program)) return true;
  }
  return false;
}

bool Lane::matches(std::string_view query) const {
  return matches_lowered(util::to_lower(util::trim(query)));
}

bool Lane::matches_lowered(std::string_view wanted) const {
  if (util::lower_equals(name, wanted)) return true;
  for (const std::string& alias : aliases) {
    if (util::lower_equals(alias, wanted)) return true;
  }
  return false;
}

}  // namespace registry
