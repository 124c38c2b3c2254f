#include "proc/capture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "proc/signals.h"
#include "proc/spawn.h"

namespace proc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Command sh(const std::string& script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  return c;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A scratch directory removed with the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/proc-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    std::ofstream(file(name)) << text;
    chmod(file(name).c_str(), mode);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(file(name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

// A pid written by a script, waited for since the script writes it while
// we may already be looking.
pid_t read_pid(const TempDir& dir, const std::string& name) {
  for (int i = 0; i < 300; ++i) {
    const std::string text = dir.read(name);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Gone or a zombie (dead, waiting for a parent that is not us to reap it).
bool dead(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool dies_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (dead(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return dead(pid);
}

TEST(Capture, StartFailuresReportCode127WithTheSystemText) {
  TempDir dir;
  dir.write("plain", "#!/bin/sh\necho hi\n", 0644);
  struct Case {
    std::string program;
    std::optional<std::string> cwd;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"kestrel-no-such-program-anywhere", std::nullopt,
       "No such file or directory (os error 2)"},
      {dir.file("missing"), std::nullopt, "No such file or directory (os error 2)"},
      {dir.file("plain"), std::nullopt, "Permission denied (os error 13)"},
      {"/bin/true", dir.file("nowhere"), "No such file or directory (os error 2)"},
      {"/bin/true", dir.file("plain"), "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    Command cmd;
    cmd.program = c.program;
    cmd.cwd = c.cwd;
    const Outcome o = capture(cmd);
    EXPECT_EQ(o.code, 127) << c.program;
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.stdout_text, "");
    EXPECT_EQ(o.stderr_text, "could not run `" + c.program + "`: " + c.error);
  }
}

TEST(Capture, WorkingDirectoryHoldsWithAStandardStreamClosed) {
  TempDir dir;
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    const int saved = dup(fd);
    close(fd);
    Command cmd = sh("pwd");
    cmd.cwd = dir.path();
    const Outcome o = capture(cmd);
    dup2(saved, fd);
    close(saved);
    EXPECT_EQ(o.code, 0) << fd << ": " << o.stderr_text;
    EXPECT_EQ(o.stdout_text, dir.path()) << fd;
  }
}

TEST(Capture, TextWithANulByteIsRefusedUnstarted) {
  TempDir dir;
  const std::string marker = dir.file("started");
  const auto with = [&](auto change) {
    Command cmd = sh("touch " + marker);
    change(cmd);
    return cmd;
  };
  const std::vector<std::pair<Command, std::string>> cases = {
      {with([](Command& c) { c.args.push_back(std::string("a\0b", 3)); }), "argument 3"},
      {with([](Command& c) { c.env["KEEP"] = std::string("x\0y", 3); }), "$KEEP"},
      {with([&](Command& c) { c.cwd = dir.path() + std::string("\0/x", 3); }),
       "the working directory"},
  };
  for (const auto& [cmd, what] : cases) {
    const Outcome o = capture(cmd);
    EXPECT_EQ(o.code, 127) << what;
    EXPECT_EQ(o.stderr_text, "could not run `/bin/sh`: " + what +
                                 " holds a NUL byte, which would cut it short — remove the NUL");
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  // On standard input a NUL is just a byte.
  Command cat = sh("cat");
  cat.input = std::string("a\0b", 3);
  EXPECT_EQ(capture(cat).stdout_text, std::string("a\0b", 3));
}

TEST(Capture, OutputIsDecodedAndTrimmedAtTheEnd) {
  struct Case {
    std::string script;
    int code;
    std::string out;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"printf 'hello\\n\\n'", 0, "hello", "hello"},
      {"printf 'boom ' >&2; exit 3", 3, "", "boom"},
      {"printf '  nope  '; exit 1", 1, "  nope", "nope"},
      {"printf 'out'; printf '  \\n' >&2", 0, "out", "out"},
      {"printf 'a\\377b\\342\\202'", 0, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"printf 'caf\\303\\251\\343\\200\\200\\t'", 0, "caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    const Outcome o = capture(sh(c.script));
    EXPECT_EQ(o.code, c.code) << c.script;
    EXPECT_EQ(o.stdout_text, c.out) << c.script;
    EXPECT_EQ(o.reason(), c.reason) << c.script;
    EXPECT_FALSE(o.timed_out);
  }
}

TEST(Capture, ChildEndedBySignalReportsMinusOne) {
  for (const char* sig : {"KILL", "TERM", "SEGV"}) {
    const Outcome o = capture(sh(std::string("echo partial; kill -") + sig + " $$"));
    EXPECT_EQ(o.code, -1) << sig;
    EXPECT_EQ(o.stdout_text, "partial");
    EXPECT_FALSE(o.timed_out);
  }
}

TEST(Capture, ExitStatusSurvivesAnInheritedIgnoredSigchld) {
  signal(SIGCHLD, SIG_IGN);
  const Outcome o = capture(sh("exit 5"));
  signal(SIGCHLD, SIG_DFL);
  EXPECT_EQ(o.code, 5) << o.stderr_text;
}

TEST(Capture, InputIsWrittenThenClosed) {
  const auto start = Clock::now();
  const Outcome none = capture(sh("cat; echo end"));
  EXPECT_EQ(none.stdout_text, "end");
  EXPECT_LT(seconds_since(start), 5.0);

  Command echo = sh("cat");
  echo.input = "line one\nline two\n";
  EXPECT_EQ(capture(echo).stdout_text, "line one\nline two");
}

TEST(Capture, LargeOutputBeforeLargeInputDoesNotDeadlock) {
  Command cmd = sh("head -c 1048576 /dev/zero | tr '\\0' x; wc -c");
  cmd.input = std::string(1 << 20, 'y');
  cmd.deadline = 30s;
  const Outcome o = capture(cmd);
  ASSERT_FALSE(o.timed_out);
  EXPECT_EQ(o.code, 0);
  ASSERT_EQ(o.stdout_text.size(), (1u << 20) + 7);
  EXPECT_EQ(o.stdout_text.substr(0, 3), "xxx");
  EXPECT_EQ(o.stdout_text.substr(1 << 20), "1048576");
}

TEST(Capture, EnvironmentRemovalsThenSettings) {
  setenv("PROC_TEST_DROP", "1", 1);
  setenv("PROC_TEST_REPLACE", "old", 1);
  setenv("PROC_TEST_BOTH", "old", 1);
  Command cmd = sh("env | grep '^PROC_TEST_' | sort");
  cmd.env_remove = {"PROC_TEST_DROP", "PROC_TEST_BOTH"};
  cmd.env = {{"PROC_TEST_BOTH", "set"}, {"PROC_TEST_NEW", "a=b c"}, {"PROC_TEST_REPLACE", "new"}};
  EXPECT_EQ(capture(cmd).stdout_text,
            "PROC_TEST_BOTH=set\nPROC_TEST_NEW=a=b c\nPROC_TEST_REPLACE=new");
  unsetenv("PROC_TEST_DROP");
  unsetenv("PROC_TEST_REPLACE");
  unsetenv("PROC_TEST_BOTH");
}

TEST(Capture, BareNameIsSearchedOnTheChildsPath) {
  TempDir dir;
  dir.write("proc-test-tool", "#!/bin/sh\necho \"tool $1 in $(pwd)\"\n", 0755);
  Command cmd;
  cmd.program = "proc-test-tool";
  cmd.args = {"arg"};
  cmd.cwd = dir.path();
  cmd.env = {{"PATH", "/nonexistent:" + dir.path() + ":/bin"}};
  const Outcome o = capture(cmd);
  EXPECT_EQ(o.code, 0) << o.stderr_text;
  EXPECT_EQ(o.stdout_text, "tool arg in " + dir.path());
}

TEST(Capture, ChildStartsWithCleanSignalsAndOnlyItsOwnDescriptors) {
  // As in the program itself: we ignore SIGPIPE; the child must not.
  const auto old_pipe = signal(SIGPIPE, SIG_IGN);
  std::set<int> inheritable = {0, 1, 2};
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) inheritable.insert(fd);
  }
  // With a working directory, which is opened here for the child to change
  // into: that descriptor must not reach it either.
  const std::optional<std::string> cwds[] = {std::nullopt, "/tmp"};
  for (const auto& cwd : cwds) {
    SCOPED_TRACE(cwd ? "--cwd " + *cwd : "no working directory");
    Command cmd = sh(
        "yes | head -n 1; grep -E '^Sig(Blk|Ign)' /proc/self/status;"
        " ls -l /proc/$$/fd");
    cmd.cwd = cwd;
    const Outcome o = capture(cmd);

    EXPECT_EQ(o.stderr_text, "");  // `yes` died of SIGPIPE instead of complaining
    std::istringstream lines(o.stdout_text);
    std::string line;
    int descriptors = 0;
    while (std::getline(lines, line)) {
      if (line.starts_with("SigBlk:")) {
        EXPECT_EQ(line, "SigBlk:\t0000000000000000");
      } else if (line.starts_with("SigIgn:")) {
        const unsigned long long ignored = std::stoull(line.substr(8), nullptr, 16);
        EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
      } else if (const auto arrow = line.find(" -> "); arrow != std::string::npos) {
        const int fd = std::stoi(line.substr(line.rfind(' ', arrow - 1) + 1));
        EXPECT_TRUE(inheritable.contains(fd)) << line;
        ++descriptors;
      }
    }
    EXPECT_GE(descriptors, 3) << o.stdout_text;  // the listing was read at all
  }
  signal(SIGPIPE, old_pipe);
}

TEST(Capture, DeadlineTerminatesAndDiscardsOutput) {
  // The sleep is the child itself: an orphan would be reaped by init, in
  // its own time, and the run waits for its group to empty.
  Command cmd = sh("echo early; exec sleep 10");
  cmd.deadline = 1s;
  const auto start = Clock::now();
  const Outcome o = capture(cmd);
  const double took = seconds_since(start);
  EXPECT_EQ(o.code, 124);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.stdout_text, "");
  EXPECT_EQ(o.stderr_text, "`/bin/sh` exceeded its 1s deadline and was terminated");
  // SIGTERM, the 300 ms grace, SIGKILL: about 1.3 s. The bound leaves room
  // for a loaded machine and the sanitizer build, yet a grace ten times
  // longer would fail it.
  EXPECT_GE(took, 1.2);
  EXPECT_LT(took, 2.5);
}

TEST(Capture, DeadlineKillsTheWholeGroupEvenWhenItIgnoresSigterm) {
  TempDir dir;
  // A wrapper that shrugs off SIGTERM and leaves the work to a grandchild,
  // which inherits the indifference.
  Command cmd = sh("trap '' TERM; echo $$ > " + dir.file("leader") + "; sleep 30 & echo $! > " +
                   dir.file("worker") + "; wait");
  cmd.deadline = 1s;
  const auto start = Clock::now();
  const Outcome o = capture(cmd);
  EXPECT_EQ(o.code, 124);
  EXPECT_LT(seconds_since(start), 5.0);
  const pid_t leader = read_pid(dir, "leader");
  const pid_t worker = read_pid(dir, "worker");
  ASSERT_GT(leader, 0);
  ASSERT_GT(worker, 0);
  EXPECT_TRUE(dies_within(leader, 2000ms));
  EXPECT_TRUE(dies_within(worker, 2000ms));
}

TEST(Capture, BackgroundDescendantHoldingThePipesDoesNotDelayTheResult) {
  TempDir dir;
  Command cmd = sh("sleep 20 & echo $! > " + dir.file("bg") + "; echo done; exit 4");
  cmd.deadline = 30s;
  const auto start = Clock::now();
  const Outcome o = capture(cmd);
  EXPECT_LT(seconds_since(start), 5.0);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.code, 4);
  EXPECT_EQ(o.stdout_text, "done");
  const pid_t bg = read_pid(dir, "bg");
  if (bg > 0) kill(bg, SIGKILL);
}

TEST(Capture, InterruptIsForwardedToTheChildsGroup) {
  TempDir dir;
  const pid_t runner = fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    install_forwarding_handlers();
    Command cmd = sh("echo $$ > " + dir.file("leader") + "; sleep 30 & echo $! > " +
                     dir.file("worker") + "; wait");
    cmd.deadline = 60s;
    const Outcome o = capture(cmd);
    if (o.interrupted != 0) end_by_signal(o.interrupted);
    _exit(0);
  }
  const pid_t leader = read_pid(dir, "leader");
  const pid_t worker = read_pid(dir, "worker");
  kill(runner, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(runner, &status, 0), runner);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  ASSERT_GT(leader, 0);
  ASSERT_GT(worker, 0);
  EXPECT_TRUE(dies_within(leader, 2000ms));
  EXPECT_TRUE(dies_within(worker, 2000ms));
}

TEST(Spawn, ProgramCandidatesFollowExecvp) {
  using V = std::vector<std::string>;
  const std::string here = std::filesystem::current_path().string();
  EXPECT_EQ(program_candidates("./run", "/bin"), V{here + "/./run"});
  EXPECT_EQ(program_candidates("/usr/bin/env", "/bin"), V{"/usr/bin/env"});
  EXPECT_EQ(program_candidates("", "/bin"), V{});
  EXPECT_EQ(program_candidates("tool", "/a::/b/:rel"),
            (V{"/a/tool", here + "/./tool", "/b/tool", here + "/rel/tool"}));
  EXPECT_EQ(program_candidates("tool", ""), V{here + "/./tool"});
}

TEST(Spawn, EnvironmentKeepsOrderAndDropsRemovedNames) {
  const char* inherited[] = {"A=1", "B=2", "C=3", "B=dup", "NOEQUALS", nullptr};
  EXPECT_EQ(child_environment(inherited, {"B", "Z"}, {{"A", "x"}, {"D", ""}}),
            (std::vector<std::string>{"C=3", "NOEQUALS", "A=x", "D="}));
}

TEST(Capture, ASignalDeathIsNamedInTheReason) {
  struct Case {
    std::string script;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"kill -KILL $$", "killed by SIGKILL"},
      {"echo 'out of luck' >&2; kill -SEGV $$", "out of luck (killed by SIGSEGV)"},
      {"exit 3", ""},
  };
  for (const Case& c : cases) {
    const Outcome o = capture(sh(c.script));
    EXPECT_EQ(o.reason(), c.reason) << c.script;
  }
}

}  // namespace
}  // namespace proc
