#include "proc/status_line.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <thread>

namespace proc {
namespace {

// In a child of our own with a pseudo-terminal as its controlling terminal
// and standard error, so that the line is drawn: a formatter that throws
// costs the line, and the process goes on. `asked` tells the parent the
// formatter ran at all.
[[noreturn]] void draw_with_a_throwing_formatter(int asked) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || setsid() < 0) _exit(10);
  const int slave = open(ptsname(master), O_RDWR);  // our controlling terminal now
  if (slave < 0 || dup2(slave, STDERR_FILENO) < 0) _exit(11);
  {
    StatusLine line([asked](std::chrono::seconds, unsigned) -> std::string {
      if (write(asked, "x", 1) != 1) _exit(12);
      throw std::bad_alloc();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  _exit(0);
}

TEST(StatusLine, AFormatterThatThrowsCostsOnlyTheLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    draw_with_a_throwing_formatter(fds[1]);
  }
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  char byte = 0;
  EXPECT_EQ(read(fds[0], &byte, 1), 1) << "the formatter never ran";
  close(fds[0]);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace proc
