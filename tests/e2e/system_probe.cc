#include "system_probe.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <locale.h>

#include <filesystem>

#include "util/program_search.h"

namespace e2e {

bool address_space_limit_enforced() {
  static const bool enforced = [] {
    // In a child, so the limit never touches this process: 64 MiB of
    // address space, then a 256 MiB mapping. Only system calls between
    // fork and _exit.
    const pid_t pid = ::fork();
    if (pid == 0) {
      constexpr rlim_t kLimit = 64ull << 20;
      const rlimit limit{kLimit, kLimit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
      void* p = ::mmap(nullptr, 4 * kLimit, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
      ::_exit(p == MAP_FAILED ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return enforced;
}

std::string python3_path() {
  static const std::string path = util::find_program("python3").value_or("");
  return path;
}

std::string utf8_locale_name() {
  static const std::string name = [] {
    for (const char* candidate : {"C.UTF-8", "en_US.UTF-8"}) {
      if (locale_t loc = ::newlocale(LC_CTYPE_MASK, candidate, nullptr)) {
        ::freelocale(loc);
        return std::string(candidate);
      }
    }
    return std::string("C.UTF-8");
  }();
  return name;
}

std::string interpreter_path_tail() {
  std::string tail;
  for (const char* program : {"bash", "python3"}) {
    const auto path = util::find_program(program);
    if (!path) continue;
    const std::string dir = std::filesystem::path(*path).parent_path().string();
    if (dir != "/usr/bin" && dir != "/bin" && tail.find(":" + dir) == std::string::npos) {
      tail += ":" + dir;
    }
  }
  return tail;
}

}  // namespace e2e
