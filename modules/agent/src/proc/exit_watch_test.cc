#include "proc/exit_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "kestrel_platform.h"

extern char** environ;

namespace proc {
namespace {

using namespace std::chrono_literals;

// Every way this system can watch: the SIGCHLD pipe always (it is what
// macOS and the BSDs use), a pidfd where Linux offers one.
std::vector<ExitWatch::Means> means_here() {
  std::vector<ExitWatch::Means> out{ExitWatch::Means::Sigchld};
  if (KESTREL_HAVE_PIDFD_OPEN) out.push_back(ExitWatch::Means::Pidfd);
  return out;
}

const char* name_of(ExitWatch::Means m) {
  return m == ExitWatch::Means::Pidfd ? "pidfd" : "SIGCHLD pipe";
}

// `script` under /bin/sh, its standard output on `out_fd` (or ours).
pid_t start_sh(const std::string& script, int out_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  std::string s = script;
  char arg0[] = "sh";
  char arg1[] = "-c";
  char* argv[] = {arg0, arg1, s.data(), nullptr};
  // A group of its own, below ours in this session, so it is never an
  // orphaned group (where the kernel discards the terminal's stop signals,
  // as it does when the suite itself runs detached), with the stop signals
  // at their defaults whatever the suite inherited.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGTTOU, SIGTSTP, SIGTTIN, SIGCHLD}) sigaddset(&defaults, sig);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits on the watch as the reader does, until it reports an end or
// `limit` passes; every wake-up in between must say "still running".
std::optional<ExitStatus> wait_for_end(ExitWatch& watch, std::chrono::milliseconds limit,
                                       int* wakes = nullptr) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{watch.fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    auto status = watch.check();
    EXPECT_TRUE(status) << "waitid failed: " << status.error();
    if (!status) return std::nullopt;
    if (*status) return *status;
    if (wakes != nullptr) ++*wakes;
  }
}

// Whether `pid` is stopped now, without taking the report from anyone.
bool stopped(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT | WNOHANG) == 0 &&
         info.si_pid == pid && info.si_code == CLD_STOPPED;
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Each wake-up is used up by the check that answers it: a watch still
// readable while the child runs would make the reader's poll loop spin,
// burning a core for the whole run. Woken at first, and again by another
// child's end (SIGCHLD is for any child).
TEST(ExitWatch, ACheckClearsTheWakeUpWhileTheChildRuns) {
  for (const ExitWatch::Means means : means_here()) {
    SCOPED_TRACE(name_of(means));
    const pid_t pid = start_sh("exec sleep 30");
    ASSERT_GT(pid, 0);
    auto watch = ExitWatch::open(pid, means);
    ASSERT_TRUE(watch) << watch.error();
    if (means == ExitWatch::Means::Sigchld) {
      EXPECT_TRUE(readable_now(watch->fd()));
    }
    for (const char* wake : {"the first look", "another child's end"}) {
      SCOPED_TRACE(wake);
      if (std::string(wake) != "the first look") {
        const pid_t other = start_sh("exit 0");
        ASSERT_GT(other, 0);
        reap(other);
        // The signal is handled once it has been delivered to us.
        pollfd p{watch->fd(), POLLIN, 0};
        poll(&p, 1, means == ExitWatch::Means::Sigchld ? 5000 : 100);
      }
      auto status = watch->check();
      ASSERT_TRUE(status) << status.error();
      EXPECT_EQ(*status, std::nullopt);
      EXPECT_FALSE(readable_now(watch->fd()));
    }
    kill(pid, SIGKILL);
    reap(pid);
  }
}

// A stop (Ctrl-Z, a background write to the terminal, kill -STOP) wakes
// the SIGCHLD pipe like an exit, but the child is still alive: it must not
// be reported as ended, only its real exit afterwards.
TEST(ExitWatch, AStoppedChildIsNotReportedAsEnded) {
  for (const ExitWatch::Means means : means_here()) {
    for (const int sig : {SIGSTOP, SIGTTOU, SIGTSTP}) {
      SCOPED_TRACE(std::string(name_of(means)) + ", stopped by signal " + std::to_string(sig));
      const pid_t pid = start_sh("kill -" + std::to_string(sig) + " $$; exit 7");
      ASSERT_GT(pid, 0);
      auto watch = ExitWatch::open(pid, means);
      ASSERT_TRUE(watch) << watch.error();
      const auto stop_by = std::chrono::steady_clock::now() + 10s;
      while (!stopped(pid) && std::chrono::steady_clock::now() < stop_by) usleep(1000);
      ASSERT_TRUE(stopped(pid));
      // Whatever woke it (the first look, the stop's SIGCHLD), no end.
      EXPECT_EQ(wait_for_end(*watch, 300ms), std::nullopt);
      kill(pid, SIGCONT);
      const auto status = wait_for_end(*watch, 10s);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->code, 7);
      EXPECT_EQ(status->signal, 0);
      reap(pid);
    }
  }
}

// The child's end is seen by itself, not through its pipes: a background
// grandchild holding them open for a minute does not delay it.
TEST(ExitWatch, AnExitIsSeenWhileAGrandchildHoldsThePipes) {
  for (const ExitWatch::Means means : means_here()) {
    SCOPED_TRACE(name_of(means));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = start_sh("sleep 60 & echo $!; exit 3", fds[1]);
    close(fds[1]);
    ASSERT_GT(pid, 0);
    auto watch = ExitWatch::open(pid, means);
    ASSERT_TRUE(watch) << watch.error();
    const auto status = wait_for_end(*watch, 20s);
    ASSERT_TRUE(status) << "the exit was not seen while the pipe stayed open";
    EXPECT_EQ(status->code, 3);
    char buf[32] = {};
    ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
    kill(std::stoi(buf), SIGKILL);
    close(fds[0]);
    reap(pid);
  }
}

// Each end is reported with its status: a death by signal while watched,
// and an exit that came before the watch began (seen at the first look).
TEST(ExitWatch, EndsAreReportedWithTheirStatus) {
  struct Case {
    const char* script;
    bool ended_before_watch;  // else SIGKILL while watched
    int code;
    int signal;
  };
  const Case cases[] = {
      {"exec sleep 30", false, -1, SIGKILL},
      {"exit 5", true, 5, 0},
  };
  for (const ExitWatch::Means means : means_here()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name_of(means)) + ": " + c.script);
      const pid_t pid = start_sh(c.script);
      ASSERT_GT(pid, 0);
      siginfo_t info{};
      if (c.ended_before_watch) {
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
      }
      auto watch = ExitWatch::open(pid, means);
      ASSERT_TRUE(watch) << watch.error();
      if (!c.ended_before_watch) kill(pid, SIGKILL);
      const auto status = wait_for_end(*watch, 10s);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->code, c.code);
      EXPECT_EQ(status->signal, c.signal);
      reap(pid);
    }
  }
}

// SIGCHLD set aside after the first watch (a library, or a caller undoing
// an inherited "ignored") must not leave the next watch deaf.
TEST(ExitWatch, TheSigchldHandlerIsPutBackWhenSetAside) {
  const pid_t first = start_sh("exit 0");
  ASSERT_GT(first, 0);
  {
    auto watch = ExitWatch::open(first, ExitWatch::Means::Sigchld);
    ASSERT_TRUE(watch) << watch.error();
    ASSERT_TRUE(wait_for_end(*watch, 10s));
  }
  reap(first);
  signal(SIGCHLD, SIG_DFL);
  const pid_t pid = start_sh("sleep 0.2; exit 4");
  ASSERT_GT(pid, 0);
  auto watch = ExitWatch::open(pid, ExitWatch::Means::Sigchld);
  ASSERT_TRUE(watch) << watch.error();
  const auto status = wait_for_end(*watch, 10s);
  ASSERT_TRUE(status) << "the exit did not wake the watch";
  EXPECT_EQ(status->code, 4);
  reap(pid);
}

}  // namespace
}  // namespace proc
