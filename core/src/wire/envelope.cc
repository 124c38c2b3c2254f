#include "wire/envelope.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "config/home.h"
#include "util/pipe.h"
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

// A name service that hangs must not hold up a run, and no host name is
// longer than this.
constexpr int kHostnameDeadlineMs = 3000;
// How long `hostname` may take to exit once its output has ended; one that
// closed its output but keeps running is killed then, with its group.
constexpr int kHostnameExitGraceMs = 500;
constexpr int kHostnameReapPollMs = 1;
constexpr std::size_t kHostnameMaxBytes = 4096;

// Reaps `pid`, the leader of a group of its own, giving it `grace_ms` to
// exit before the group gets SIGKILL. Unreaped, the child still owns its
// group id, so the group is ours to end.
void reap_within(pid_t pid, int grace_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) return;
    if (got == 0 && std::chrono::steady_clock::now() >= until) break;
    if (got == 0) ::poll(nullptr, 0, kHostnameReapPollMs);
  }
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// What `hostname` prints within the deadline, or nullopt. The child starts
// as any child does: in a group of its own (so a wrapper script dies with
// it), with every signal at its default and none blocked; we ignore SIGPIPE
// and it must not. stdin and stderr are /dev/null; the exit status is
// ignored.
std::optional<std::string> hostname_output() {
  int fds[2];
  if (util::cloexec_pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETPGROUP);
  char arg0[] = "hostname";
  char* argv[] = {arg0, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "hostname", &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }

  std::string out;
  bool finished = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHostnameDeadlineMs);
  while (out.size() < kHostnameMaxBytes) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[512];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      finished = n == 0;
      break;
    }
  }
  ::close(fds[0]);
  reap_within(pid, finished ? kHostnameExitGraceMs : 0);
  if (!finished) return std::nullopt;
  return out;
}

}  // namespace

std::string node_id() { return node_name().name; }

NodeName node_name() {
  if (auto v = nonblank_utf8(util::env_raw("KESTREL_NODE"))) return {*v};
  if (auto home = config::home_base_live()) {
    // A node name is a short line; anything far larger is not one.
    constexpr std::size_t kMaxNodeFileBytes = 64 * 1024;
    auto text = util::read_file(util::path_join(*home, "config/node"), kMaxNodeFileBytes);
    if (auto v = nonblank_utf8(text ? std::optional(std::move(*text)) : std::nullopt)) {
      return {*v};
    }
  }
  if (auto v = nonblank_utf8(hostname_output())) return {*v, false, true};
  return {"localhost", true};
}

}  // namespace wire
