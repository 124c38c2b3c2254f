#include "proc/capture.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <thread>

#include "proc/group.h"
#include "proc/guard.h"
#include "proc/held_signals.h"
#include "proc/job_control.h"
#include "proc/reader.h"
#include "proc/signals.h"
#include "proc/spawn.h"
#include "proc/terminal.h"
#include "util/sys.h"
#include "util/text.h"

namespace proc {

namespace {

using Clock = std::chrono::steady_clock;

// How long, after SIGKILL, the leader is given to be reaped by us.
constexpr std::chrono::milliseconds kReapWait{100};
// How often the wait looks for an interrupt the handler noted, a suspend
// asked for, and a child stopped for the terminal.
constexpr std::chrono::milliseconds kSupervisePoll{50};
// How long the harvest of a child known to have exited may take: the pipe
// grace, and a margin for the reader to notice the exit on a loaded machine.
constexpr std::chrono::milliseconds kHarvestWait = kPipeGrace + std::chrono::milliseconds{200};

constexpr std::initializer_list<int> kHeldAtStart = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

Outcome failure(std::string message, int code) {
  Outcome o;
  o.stderr_text = std::move(message);
  o.code = code;
  return o;
}

std::string wait_failed(const Command& cmd, int err) {
  return "waiting for `" + cmd.program + "` failed: " + util::os_error_text(err);
}

// The whole group: wrappers and launchers leave the real work to children
// of their own. The guard holds the group id for us.
void terminate_group(pid_t pgid) {
  kill(-pgid, SIGTERM);
  kill(-pgid, SIGCONT);  // a stopped member acts on SIGTERM only once continued
  std::this_thread::sleep_for(kKillGrace);
  kill(-pgid, SIGKILL);
}

std::optional<Harvest> await_harvest(Channel& channel, Clock::time_point until) {
  std::unique_lock lock(channel.mu);
  if (!channel.cv.wait_until(lock, until, [&] { return channel.harvest.has_value(); })) {
    return std::nullopt;
  }
  std::optional<Harvest> h = std::move(channel.harvest);
  channel.harvest.reset();
  return h;
}

// How the wait for the child ended.
struct Wait {
  std::optional<Harvest> harvest;
  int interrupt = 0;  // an interrupt we forwarded, or 0
};

// Whether `pid`, our unreaped child, has exited; it stays unreaped.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
    if (errno != EINTR) return false;
  }
  return info.si_pid != 0;
}

// Waits for the harvest until `until`, stopping early for an interrupt the
// signal handler forwarded to the group, and keeping the job meanwhile.
Wait supervise(Channel& channel, JobControl& job, pid_t pid, Clock::time_point until) {
  Wait w;
  for (;;) {
    const Clock::time_point slice = std::min(until, Clock::now() + kSupervisePoll);
    w.harvest = await_harvest(channel, slice);
    w.interrupt = take_interrupt();
    if (w.harvest || w.interrupt != 0) return w;
    if (Clock::now() >= until) {
      // A child that exited just before the deadline, its pipes held by a
      // background descendant, is harvested within the pipe grace: its
      // real status, not a timeout.
      if (has_exited(pid)) w.harvest = await_harvest(channel, Clock::now() + kHarvestWait);
      return w;
    }
    job.step();
  }
}

// Ends our part: no more forwarding or signals, then the child is reaped
// here when it has exited, or left to the reader otherwise.
void release_child(Channel& channel, pid_t pid, bool exited) {
  {
    const std::lock_guard lock(channel.mu);
    if (exited) {
      reap(pid);
      channel.reaped = true;
    }
    channel.caller_done = true;
  }
  channel.cv.notify_all();
}

// Lossy UTF-8, trailing whitespace removed. Valid text, the usual case, is
// trimmed in place without a second copy of outputs that may run to
// hundreds of MiB.
std::string decode_output(std::string raw) {
  if (!util::is_utf8(raw)) raw = util::utf8_lossy(raw);
  raw.resize(util::trim_end(raw).size());
  return raw;
}

Outcome could_not_run(const Command& cmd, int err) {
  return failure("could not run `" + cmd.program + "`: " + util::os_error_text(err), 127);
}

Outcome capture_checked(const Command& cmd) {
  // Everything that allocates is made before the child starts, so that an
  // allocation failure cannot leave a child running unwatched.
  auto channel = std::make_shared<Channel>();
  std::optional<std::string> input = cmd.input;
  if (input && input->empty()) input.reset();

  // The terminal is taken back, and `tostop` cleared, possibly from the
  // background: a blocked SIGTTOU lets that through instead of stopping us.
  const HeldSignals terminal_writes({SIGTTOU});
  Terminal terminal = Terminal::controlling();
  const SuspendRequests suspend_requests;
  // Interrupts and Ctrl-Z wait until the child's group is registered for
  // forwarding, so none can end us with the child left running unseen;
  // the threads started meanwhile keep them blocked for good, so that only
  // this thread handles them.
  std::optional<HeldSignals> held(std::in_place, kHeldAtStart);
  keep_children_waitable();
  StatusLine line(cmd.status_line);
  // Set before the child starts, so that its first write to the terminal
  // already stops it and is noticed.
  if (line.active()) terminal.hold_tostop();
  auto guard = GroupGuard::start();
  if (!guard) return could_not_run(cmd, guard.error());
  const pid_t pgid = guard->pgid();
  auto child = spawn_child(cmd, pgid);
  if (!child) return could_not_run(cmd, child.error());
  const pid_t pid = child->pid;
  set_forward_group(pgid);
  if (!input) child->stdin_w.reset();  // end of input at once

  if (const int err = start_reader(channel, std::move(*child), std::move(input)); err != 0) {
    kill(-pgid, SIGKILL);
    set_forward_group(0);
    reap(pid);
    return failure(wait_failed(cmd, err), 127);
  }
  // The guard leads the group: its pid is the group's id.
  JobControl job(terminal, line, pid, pgid, pgid);
  held.reset();  // an interrupt that came meanwhile is forwarded now

  Wait wait = supervise(*channel, job, pid, Clock::now() + cmd.deadline);
  // From here the run is finished as one piece: an interrupt or a Ctrl-Z
  // that comes now waits until the group is gone and the terminal is back
  // (a leftover that ignores SIGTERM must not outlive a guard that stood
  // down, nor the terminal stay lent), and is acted on after that.
  const HeldSignals finishing(kHeldAtStart);
  const bool timed_out = !wait.harvest && wait.interrupt == 0;
  // When the rest of the group gets SIGKILL; its first signal came from
  // the deadline, an interrupt, the terminal, or (below) the run's end.
  const Clock::time_point grace_end = Clock::now() + kKillGrace;
  if (timed_out) {
    terminate_group(pgid);
  } else if (wait.interrupt != 0 && !wait.harvest) {
    // Forwarded already: the group has the grace to go (a member stopped
    // by Ctrl-Z or for the terminal acts on it only once continued), then
    // SIGKILL.
    kill(-pgid, SIGCONT);
    wait.harvest = await_harvest(*channel, grace_end);
    if (!wait.harvest) kill(-pgid, SIGKILL);
  }
  if (!wait.harvest) {
    // A killed group usually empties its pipes at once; reaping the leader
    // here spares the system a zombie once we exit.
    wait.harvest = await_harvest(*channel, Clock::now() + kReapWait);
  }
  const bool exited = wait.harvest && wait.harvest->exited;
  if (wait.interrupt == 0 && exited && terminal.held_by(pgid) &&
      (wait.harvest->signal == SIGINT || wait.harvest->signal == SIGQUIT)) {
    // The terminal's Ctrl-C or Ctrl-\ reached the child's group, lent the
    // terminal or holding it unasked, not us: an interrupt of the run all
    // the same.
    wait.interrupt = wait.harvest->signal;
  }
  set_forward_group(0);
  if (wait.interrupt == 0) wait.interrupt = take_interrupt();
  line.stop();
  terminal.finish(pgid);
  // The guard is a member of the group: it goes before the group is looked
  // at for leftovers.
  guard->stand_down();
  release_child(*channel, pid, exited);
  if (exited && !timed_out && wait.interrupt == 0) {
    // Nothing of a run outlives it: helpers it left in its group (a
    // language server, `sleep 20 &`) go as at the deadline.
    end_leftovers(pgid, SIGTERM);
  } else {
    // Signalled already, by the deadline or the interrupt: what is left
    // keeps the grace that began then, and the run ends only once the
    // group is gone.
    kill(-pgid, SIGCONT);
    kill_group_at(pgid, grace_end);
  }
  const HeldArrivals arrived = take_held_signals();
  if (wait.interrupt == 0) wait.interrupt = arrived.interrupt;
  // A Ctrl-Z during the finishing is obeyed now that the terminal is back:
  // the job stops, and `fg` shows the answer.
  if (wait.interrupt == 0 && arrived.suspend) stop_self();

  if (wait.interrupt != 0) {
    Outcome o = failure("`" + cmd.program + "` was interrupted by " +
                            signal_name(wait.interrupt), -1);
    o.interrupted = wait.interrupt;
    return o;
  }
  if (timed_out) {
    Outcome o = failure("`" + cmd.program + "` exceeded its " +
                            std::to_string(cmd.deadline.count()) + "s deadline and was terminated",
                        124);
    o.timed_out = true;
    return o;
  }
  if (wait.harvest->wait_error) return failure(wait_failed(cmd, *wait.harvest->wait_error), 127);
  Outcome o;
  o.stdout_text = decode_output(std::move(wait.harvest->out));
  o.stderr_text = decode_output(std::move(wait.harvest->err));
  o.code = wait.harvest->code;
  o.signal = wait.harvest->signal;
  return o;
}

}  // namespace

std::string Outcome::reason() const {
  const std::string_view err = util::trim(stderr_text);
  std::string text(err.empty() ? util::trim(stdout_text) : err);
  if (signal == 0) return text;
  const std::string death = "killed by " + signal_name(signal);
  return text.empty() ? death : text + " (" + death + ")";
}

Outcome capture(const Command& cmd) {
  if (auto why = nul_refusal(cmd)) {
    return failure("could not run `" + cmd.program + "`: " + *why, 127);
  }
  // Out of memory, the run fails like any other: before the spawn nothing
  // has started, and after it nothing that allocates runs before the child
  // is released (the reader turns its own failures into a wait error).
  try {
    return capture_checked(cmd);
  } catch (const std::bad_alloc&) {
    return failure("could not run `" + cmd.program + "`: " + util::os_error_text(ENOMEM), 127);
  }
}

}  // namespace proc
