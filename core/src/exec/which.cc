#include "exec/which.h"

#include <sys/stat.h>

#include "util/sys.h"

namespace exec {
namespace {

// Only that some execute bit is set: whether this user may really run it is
// the spawn's concern, and asking access() would make the answer depend on
// who asks.
bool is_executable_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::optional<std::string> on_path(std::string_view program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    std::string path(program);
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  const auto path_var = util::env_raw("PATH");
  if (!path_var) return std::nullopt;
  for (const std::string_view dir : util::split_search_path(*path_var)) {
    // An empty entry joins to the bare name, i.e. the current directory.
    std::string candidate = util::path_join(dir, program);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

bool is_on_path(std::string_view program) { return on_path(program).has_value(); }

}  // namespace exec
