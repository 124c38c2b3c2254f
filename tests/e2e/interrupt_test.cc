// Stopping children: interrupts that reach kestrel-agent, the terminal lent
// to the child's group, and what a finished run leaves behind. Each test
// checks with the process table that nothing of the child's group survives.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_table.h"
#include "system_probe.h"
#include "work_world.h"

namespace e2e {
namespace {

using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Waits for a file a stand-in writes once it is set up.
std::string await_file(const std::string& path) {
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(path) && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A stand-in body that shrugs off every interrupt, leaves a worker in its
// group that does too, then writes "<kestrel-agent pid> <its group>".
std::string stubborn_body(const std::string& pids) {
  return "trap '' INT TERM HUP QUIT\n"
         "sleep 60 &\n"
         "echo \"$PPID $(ps -o pgid= -p $$ | tr -d ' ')\" > '" + pids + ".tmp'\n"
         "mv '" + pids + ".tmp' '" + pids + "'\n"
         "wait\n";
}

// Runs `args` in the background, signals kestrel-agent with `sig` once the
// stand-in is up, and returns the result with the stand-in's group id.
struct Interrupted {
  Result result;
  pid_t group = 0;
};
Interrupted interrupt_run(const Sandbox& sb, const Strings& args, int sig,
                          const std::string& pids) {
  Interrupted out;
  std::thread verb([&] { out.result = sb.run(args); });
  std::istringstream ids(await_file(pids));
  pid_t agent = 0;
  ids >> agent >> out.group;
  if (agent > 0) ::kill(agent, sig);
  verb.join();
  return out;
}

TEST(Interrupts, TheChildsGroupIsGoneBeforeKestrelAgentEndsBySignal) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    Sandbox sb;
    const std::string pids = sb.root() + "/pids";
    sb.stub("claude", stubborn_body(pids));
    const auto start = Clock::now();
    const Interrupted run = interrupt_run(sb, {"run", "claude", "--timeout", "120", "q"}, sig, pids);
    ASSERT_GT(run.group, 0) << sig;
    EXPECT_EQ(live_members(run.group), std::vector<pid_t>{}) << "signal " << sig;
    EXPECT_EQ(run.result.code, 128 + sig) << run.result.err;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << sig;
    for (const pid_t p : live_members(run.group)) ::kill(p, SIGKILL);
  }
}

TEST(Interrupts, WorkHandsTheClaimBackThenEndsBySignal) {
  for (const int sig : {SIGINT, SIGTERM}) {
    WorkWorld w;
    w.goal("gint");
    const std::string pids = w.sb.root() + "/pids";
    w.engine(stubborn_body(pids));
    const Interrupted run = interrupt_run(w.sb, {"work", "gint"}, sig, pids);
    ASSERT_GT(run.group, 0) << sig;
    EXPECT_EQ(live_members(run.group), std::vector<pid_t>{}) << "signal " << sig;
    EXPECT_EQ(run.result.code, 128 + sig) << run.result.err;
    EXPECT_EQ(text_of(w.goal_row("gint"), "claimed_by_node"), "") << sig;
    EXPECT_EQ(text_of(w.goal_row("gint"), "status"), "open") << sig;
    const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
    EXPECT_EQ(lines(run.result.err).back(),
              "kestrel-agent: gint interrupted by " + name +
                  " — claim released, the item is open again");
    for (const pid_t p : live_members(run.group)) ::kill(p, SIGKILL);
  }
}

TEST(Leftovers, NothingOfAFinishedRunOutlivesTheCommand) {
  // Holding the output pipes, or not: either way the helper goes.
  for (const std::string detach : {"", " > /dev/null 2>&1"}) {
    Sandbox sb;
    const std::string bg = sb.root() + "/bg";
    sb.stub("claude", "sleep 30" + detach + " &\necho $! > '" + bg + "'\necho answer");
    const Result r = sb.run({"run", "claude", "q"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "answer\n");
    const pid_t helper = std::stoi(await_file(bg));
    EXPECT_FALSE(alive(helper)) << "left running:" << detach;
    if (alive(helper)) ::kill(helper, SIGKILL);
  }
}

// A pseudo-terminal whose foreground job is kestrel-agent, as in a shell.
struct Terminal {
  std::string text;    // what the terminal showed
  std::string status;  // "exit N" or "signal N"
};
// `before` goes ahead of the binary on the command line (e.g. /usr/bin/env
// and settings).
Terminal on_terminal(const Sandbox& sb, const std::string& cue, const std::string& reply,
                     Strings args, const Strings& before = {}) {
  const std::string script = Sandbox::source_dir() + "/tests/e2e/pty_run.py";
  args.insert(args.begin(), Sandbox::agent_binary());
  args.insert(args.begin(), before.begin(), before.end());
  args.insert(args.begin(), {"python3", script, cue, reply, "60"});
  const Result r = sb.run_program("/usr/bin/env", args);
  Terminal t;
  const auto at = r.out.rfind("\nstatus: ");
  if (at == std::string::npos) {
    t.text = r.out + r.err;
    return t;
  }
  t.text = r.out.substr(0, at);
  t.status = r.out.substr(at + 9);
  while (!t.status.empty() && t.status.back() == '\n') t.status.pop_back();
  return t;
}

bool have_python() { return !python3_path().empty(); }

// Whether the loader takes LD_PRELOAD: glibc's and FreeBSD's do; macOS's
// has DYLD_INSERT_LIBRARIES instead, which only an interposing library
// works with. The shim announces itself when loaded.
bool preload_takes_effect(const Sandbox& sb) {
  const std::string marker = sb.root() + "/shim-loaded";
  (void)sb.run_program("/usr/bin/env", {"LD_PRELOAD=" KESTREL_SPAWN_SHIM, "KESTREL_SHIM_LOADED=" + marker,
                                        "ASAN_OPTIONS=verify_asan_link_order=0",
                                        Sandbox::agent_binary(), "--version"});
  return ::access(marker.c_str(), F_OK) == 0;
}

TEST(Terminal, AChildAskingAtTheTerminalGetsItsAnswer) {
  if (!have_python()) GTEST_SKIP() << "python3 is installed by scripts/deps.sh";
  Sandbox sb;
  sb.stub("claude",
          "printf 'proceed? ' > /dev/tty\nread answer < /dev/tty\necho \"answer was $answer\"");
  const Terminal t = on_terminal(sb, "proceed?", "yes\\n", {"run", "claude", "--timeout", "5", "q"});
  EXPECT_EQ(t.status, "exit 0") << t.text;
  EXPECT_NE(t.text.find("answer was yes"), std::string::npos) << t.text;
}

TEST(Terminal, CtrlCAtTheChildIsAnInterruptOfTheRun) {
  if (!have_python()) GTEST_SKIP() << "python3 is installed by scripts/deps.sh";
  for (const std::string verb : {"run", "work"}) {
    WorkWorld w;
    w.goal("gtty");
    const std::string bg = w.sb.root() + "/bg";
    // A helper that ignores Ctrl-C, and a leader that does not. The leader
    // execs rather than waits: a shell waiting for a command started just
    // after the Ctrl-C would outlive it.
    const std::string body = "(trap '' INT; exec sleep 60) &\necho $! > '" + bg +
                             "'\nprintf 'ready\\n' > /dev/tty\nexec sleep 60";
    w.sb.stub("claude", body);
    w.engine(body);
    const Strings args = verb == "run" ? Strings{"run", "claude", "q"} : Strings{"work", "gtty"};
    const Terminal t = on_terminal(w.sb, "ready", "\\x03", args);
    EXPECT_EQ(t.status, "signal 2") << verb << ": " << t.text;
    const pid_t helper = std::stoi(await_file(bg));
    EXPECT_FALSE(alive(helper)) << verb;
    if (alive(helper)) ::kill(helper, SIGKILL);
    if (verb == "work") {
      EXPECT_EQ(text_of(w.goal_row("gtty"), "claimed_by_node"), "");
      EXPECT_NE(t.text.find("kestrel-agent: gtty interrupted by SIGINT — claim released"),
                std::string::npos)
          << t.text;
    }
  }
}

// Waits, a bounded time, for `pid` to be gone.
bool ends(pid_t pid) {
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  while (alive(pid) && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !alive(pid);
}

// Ctrl-C at the exact moment the child has started and its group is not
// yet registered for forwarding: the interrupt waits for the forwarding,
// whichever thread of ours could take it (the live line's draws on a
// terminal), and reaches the child; `work` then hands its claim back.
TEST(Interrupts, AnInterruptDuringTheSpawnLeavesNoChild) {
  if (!have_python()) GTEST_SKIP() << "python3 is installed by scripts/deps.sh";
  if (!preload_takes_effect(Sandbox())) {
    GTEST_SKIP() << "this system's loader ignores LD_PRELOAD (macOS), so the interrupt cannot be "
                    "placed inside the spawn";
  }
  for (const std::string verb : {"run", "work"}) {
    WorkWorld w;
    w.goal("gspawn");
    w.sb.stub("claude", "sleep 60");
    w.engine("sleep 60");
    const std::string spawned = w.sb.root() + "/spawned";
    const Strings args = verb == "run" ? Strings{"run", "claude", "--timeout", "60", "q"}
                                       : Strings{"work", "gspawn", "--timeout", "60"};
    const Terminal t =
        on_terminal(w.sb, "", "", args,
                    {"/usr/bin/env", "TERM=xterm", "LD_PRELOAD=" KESTREL_SPAWN_SHIM,
                     "KESTREL_SHIM_SPAWNED=" + spawned, "ASAN_OPTIONS=verify_asan_link_order=0"});
    EXPECT_EQ(t.status, "signal 2") << verb << ": " << t.text;
    const std::string text = await_file(spawned);
    ASSERT_FALSE(text.empty()) << verb << ": " << t.text;
    const pid_t child = std::stoi(text);
    EXPECT_TRUE(ends(child)) << verb << ": the child outlived kestrel-agent";
    if (alive(child)) ::kill(child, SIGKILL);
    if (verb == "work") {
      EXPECT_EQ(text_of(w.goal_row("gspawn"), "claimed_by_node"), "") << t.text;
    }
  }
}

// kestrel-agent killed outright (SIGKILL, the OOM killer) in the middle of
// `work`: nothing of the engine's group goes on, and a rerun on the node,
// started at once, runs one engine with none of the first one's left.
TEST(Interrupts, AKilledWorkLeavesNoEngineAndARerunRunsOne) {
  WorkWorld w;
  w.goal("gkill");
  const std::string first = w.sb.root() + "/first";
  const std::string overlap = w.sb.root() + "/overlap";
  // The first engine leaves "<kestrel-agent> <its group> <itself> <a
  // helper>"; the rerun's notes which of those it finds still running.
  w.engine("if [ -f '" + first + "' ]; then\n"
           "  for p in $(cut -d' ' -f3- '" + first + "'); do\n"
           "    s=$(ps -o stat= -p $p | tr -d ' ' | cut -c1)\n"
           "    case \"$s\" in ''|Z|X) ;; *) echo $p >> '" + overlap + "' ;; esac\n"
           "  done\n" +
           prints(R"({"ok":true,"text":"done"})") + "\nfi\n"
           "sleep 60 &\n"
           "echo \"$PPID $(ps -o pgid= -p $$ | tr -d ' ') $$ $!\" > '" + first + ".tmp'\n"
           "mv '" + first + ".tmp' '" + first + "'\n"
           "wait\n");
  Result killed;
  std::thread verb([&] { killed = w.work({"gkill"}); });
  std::istringstream ids(await_file(first));
  pid_t agent = 0, group = 0, engine = 0, helper = 0;
  ids >> agent >> group >> engine >> helper;
  ASSERT_GT(helper, 0);
  ::kill(agent, SIGKILL);
  verb.join();
  EXPECT_EQ(killed.code, 128 + SIGKILL);

  const Result rerun = w.work({"gkill"});
  EXPECT_EQ(rerun.code, 0) << rerun.err;
  EXPECT_FALSE(std::filesystem::exists(overlap)) << await_file(overlap);
  EXPECT_EQ(text_of(w.goal_row("gkill"), "status"), "met");
  EXPECT_TRUE(ends(engine));
  EXPECT_TRUE(ends(helper));
  EXPECT_EQ(live_members(group), std::vector<pid_t>{});
  for (const pid_t p : live_members(group)) ::kill(p, SIGKILL);
  for (const pid_t p : {engine, helper}) {
    if (alive(p)) ::kill(p, SIGKILL);
  }
}

}  // namespace
}  // namespace e2e
