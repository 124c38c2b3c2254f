#include "proc/guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "proc/guard_program.h"

extern char** environ;

namespace proc {
namespace {

using namespace std::chrono_literals;
using Program = GroupGuard::Program;

const char* name_of(Program p) { return p == Program::Dedicated ? "kestrel-agent-guard" : "sh"; }

// `sleep 60` in the guard's group, as the run's child would be.
pid_t start_member(pid_t pgid) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, pgid);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  char arg0[] = "sleep";
  char arg1[] = "60";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sleep", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

bool group_gone_within(pid_t pgid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (kill(-pgid, 0) == 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The build puts the dedicated guard beside the binaries, where an
// installed tree has it in libexec: found from our own file.
TEST(GroupGuard, TheDedicatedGuardIsFoundFromOurOwnFile) {
  const auto self = own_executable();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->front(), '/');
  ASSERT_TRUE(guard_program());
  EXPECT_NE(guard_program()->find("kestrel-agent-guard"), std::string::npos);
}

// The promise of both guards: a supervisor killed outright (SIGKILL, no
// stand-down) takes its run's group with it. The supervisor is a fork of
// this test, which starts the guard and a member and then waits.
TEST(GroupGuard, AKilledSupervisorLeavesNothingOfTheGroup) {
  for (const Program program : {Program::Dedicated, Program::Shell}) {
    SCOPED_TRACE(name_of(program));
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t supervisor = fork();
    ASSERT_GE(supervisor, 0);
    if (supervisor == 0) {
      close(report[0]);
      auto guard = GroupGuard::start(program);
      pid_t pgid = guard ? guard->pgid() : -1;
      if (guard && start_member(pgid) < 0) pgid = -1;
      if (write(report[1], &pgid, sizeof pgid) != sizeof pgid) _exit(1);
      for (;;) pause();
    }
    close(report[1]);
    pid_t pgid = -1;
    ASSERT_EQ(read(report[0], &pgid, sizeof pgid), static_cast<ssize_t>(sizeof pgid));
    close(report[0]);
    ASSERT_GT(pgid, 0) << "the supervisor could not start its guard and member";
    // The shell guard needs a moment before its `read`; the group must be
    // whole then, and gone after the supervisor's death.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(kill(-pgid, 0), 0);
    kill(supervisor, SIGKILL);
    waitpid(supervisor, nullptr, 0);
    EXPECT_TRUE(group_gone_within(pgid, 10s)) << "the group outlived its supervisor";
    kill(-pgid, SIGKILL);
  }
}

// The guard stays through whatever the group gets (a Ctrl-C, a forwarded
// SIGTERM, a Ctrl-Z), so it holds the group id for as long as the run
// lasts; a stand-down ends it alone and leaves the members be.
TEST(GroupGuard, TheGuardOutlastsTheGroupsSignalsAndStandsDownAlone) {
  for (const Program program : {Program::Dedicated, Program::Shell}) {
    SCOPED_TRACE(name_of(program));
    auto guard = GroupGuard::start(program);
    ASSERT_TRUE(guard) << guard.error();
    const pid_t member = start_member(guard->pgid());
    ASSERT_GT(member, 0);
    std::this_thread::sleep_for(200ms);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
      kill(guard->pid(), sig);
    }
    std::this_thread::sleep_for(200ms);
    int status = 0;
    EXPECT_EQ(waitpid(guard->pid(), &status, WNOHANG | WUNTRACED), 0)
        << "the guard ended or stopped: status " << status;
    const pid_t pgid = guard->pgid();
    guard->stand_down();
    EXPECT_EQ(kill(member, 0), 0) << "the stand-down took a member with it";
    kill(-pgid, SIGKILL);
    waitpid(member, nullptr, 0);
  }
}

}  // namespace
}  // namespace proc
