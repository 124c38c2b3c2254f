#include "wire/envelope.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/home.h"
#include "util/sys.h"
#include "util/text.h"

extern char** environ;

namespace wire {
namespace {

std::optional<std::string> nonblank_utf8(const std::optional<std::string>& s) {
  if (!s || !util::is_utf8(*s)) return std::nullopt;
  auto t = util::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Runs `hostname` through the PATH search with stdin and stderr on
// /dev/null and returns its standard output; the exit status is ignored.
std::optional<std::string> hostname_output() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "hostname";
  char* argv[] = {arg0, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "hostname", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

}  // namespace

std::string node_id() {
  if (auto v = nonblank_utf8(util::env_raw("KESTREL_NODE"))) return *v;
  if (auto home = config::home_base_live()) {
    // A node name is a short line; anything far larger is not one.
    constexpr std::size_t kMaxNodeFileBytes = 64 * 1024;
    auto text = util::read_file(util::path_join(*home, "config/node"), kMaxNodeFileBytes);
    if (auto v = nonblank_utf8(text ? std::optional(std::move(*text)) : std::nullopt)) {
      return *v;
    }
  }
  if (auto v = nonblank_utf8(hostname_output())) return *v;
  return "localhost";
}

}  // namespace wire
