// The small behaviours that live on the records themselves: the model
// builders the catalogue is written with, and the checks that read the
// process environment and the file system at the moment they are asked.
#include <array>
#include <string>
#include <string_view>

#include "registry.h"
#include "util/program_search.h"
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

bool Harness::found_on_path(std::string_view program) {
  return program.empty() || util::find_program(program).has_value();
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
