#include "util/program_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>

#include "util/sys.h"

namespace util {
namespace {

std::optional<std::string> current_directory() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return std::nullopt;
  buf.resize(std::char_traits<char>::length(buf.data()));
  return buf;
}

// Only that some execute bit is set: whether this user may run it is the
// spawn's to say, with the system's own error.
bool is_executable_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// `dir`/`program` as an absolute path, or nullopt when `dir` is relative
// and the current directory cannot be named.
std::optional<std::string> candidate(std::string_view dir, std::string_view program,
                                     const std::optional<std::string>& cwd) {
  if (program.starts_with('/')) return std::string(program);
  if (dir.starts_with('/')) return path_join(dir, program);
  if (!cwd) return std::nullopt;
  const bool here = dir.empty() || dir == ".";
  return path_join(here ? *cwd : path_join(*cwd, dir), program);
}

}  // namespace

std::string absolute_path(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  const auto cwd = current_directory();
  if (!cwd) return std::string(path);
  return path.empty() ? *cwd : path_join(*cwd, path);
}

std::optional<std::string> find_program(std::string_view program) {
  if (program.empty()) return std::nullopt;
  const std::optional<std::string> cwd = current_directory();
  if (program.find('/') != std::string_view::npos) {
    auto path = candidate("", program, cwd);
    if (path && is_executable_file(*path)) return path;
    return std::nullopt;
  }
  const std::string home = env_text("HOME").value_or("");
  std::array<std::string, 5> usual{"/opt/homebrew/bin", "/usr/local/bin"};
  std::size_t n = 2;
  if (!home.empty()) {
    // ~/.cargo/bin is where `cargo install` puts the in-house engine;
    // pipx and npm's global prefix put the others in the two beside it.
    usual = {home + "/.local/bin", home + "/.cargo/bin", home + "/.npm-global/bin",
             "/opt/homebrew/bin", "/usr/local/bin"};
    n = 5;
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto path = candidate(usual[i], program, cwd);
    if (path && is_executable_file(*path)) return path;
  }
  const std::string search = env_raw("PATH").value_or("");
  for (const std::string_view dir : split_search_path(search)) {
    if (search.empty()) break;  // no PATH: no current-directory entry either
    auto path = candidate(dir, program, cwd);
    if (path && is_executable_file(*path)) return path;
  }
  std::string fallback = path_join("/usr/bin", program);
  if (is_executable_file(fallback)) return fallback;
  return std::nullopt;
}

}  // namespace util
