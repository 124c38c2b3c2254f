#include "proc/capture.h"

#include <signal.h>

#include <memory>
#include <thread>

#include "proc/held_signals.h"
#include "proc/reader.h"
#include "proc/signals.h"
#include "proc/spawn.h"
#include "util/sys.h"
#include "util/text.h"

namespace proc {

namespace {

constexpr std::chrono::milliseconds kKillGrace{300};
// How long, after SIGKILL, the leader is given to be reaped by us.
constexpr std::chrono::milliseconds kReapWait{100};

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
// of their own. The leader is still unreaped, so the group id is ours.
void terminate_group(pid_t pgid) {
  kill(-pgid, SIGTERM);
  std::this_thread::sleep_for(kKillGrace);
  kill(-pgid, SIGKILL);
}

std::optional<Harvest> await_harvest(Channel& channel,
                                     std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(channel.mu);
  if (!channel.cv.wait_until(lock, until, [&] { return channel.harvest.has_value(); })) {
    return std::nullopt;
  }
  std::optional<Harvest> h = std::move(channel.harvest);
  channel.harvest.reset();
  return h;
}

// Ends our part: no more forwarding or signals, then the child is reaped
// here when it has exited, or left to the reader otherwise.
void release_child(Channel& channel, pid_t pid, bool exited) {
  set_forward_group(0);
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

}  // namespace

std::string Outcome::reason() const {
  const std::string_view err = util::trim(stderr_text);
  return std::string(err.empty() ? util::trim(stdout_text) : err);
}

Outcome capture(const Command& cmd) {
  // Interrupts wait until the child's group is registered for forwarding,
  // so none can end us with the child left running unseen.
  if (auto why = nul_refusal(cmd)) {
    return failure("could not run `" + cmd.program + "`: " + *why, 127);
  }
  std::optional<HeldSignals> held(std::in_place, {SIGINT, SIGTERM, SIGHUP});
  keep_children_waitable();
  auto child = spawn_child(cmd);
  if (!child) {
    return failure("could not run `" + cmd.program + "`: " + util::os_error_text(child.error()),
                   127);
  }
  const pid_t pid = child->pid;
  set_forward_group(pid);
  std::optional<std::string> input = cmd.input;
  if (input && input->empty()) input.reset();
  if (!input) child->stdin_w.reset();  // end of input at once

  auto channel = std::make_shared<Channel>();
  if (const int err = start_reader(channel, std::move(*child), std::move(input)); err != 0) {
    kill(-pid, SIGKILL);
    set_forward_group(0);
    reap(pid);
    return failure(wait_failed(cmd, err), 127);
  }
  held.reset();  // an interrupt that came meanwhile is forwarded now

  std::optional<Harvest> harvest =
      await_harvest(*channel, std::chrono::steady_clock::now() + cmd.deadline);
  const bool timed_out = !harvest;
  if (timed_out) {
    terminate_group(pid);
    // A killed group usually empties its pipes at once; reaping the leader
    // here spares the system a zombie once we exit.
    harvest = await_harvest(*channel, std::chrono::steady_clock::now() + kReapWait);
  }
  release_child(*channel, pid, harvest && harvest->exited);

  if (timed_out) {
    Outcome o = failure("`" + cmd.program + "` exceeded its " +
                            std::to_string(cmd.deadline.count()) + "s deadline and was terminated",
                        124);
    o.timed_out = true;
    return o;
  }
  if (harvest->wait_error) return failure(wait_failed(cmd, *harvest->wait_error), 127);
  Outcome o;
  o.stdout_text = decode_output(std::move(harvest->out));
  o.stderr_text = decode_output(std::move(harvest->err));
  o.code = harvest->code;
  return o;
}

}  // namespace proc
