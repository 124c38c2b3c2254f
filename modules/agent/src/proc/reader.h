// The reader side of one child run: a detached thread that owns the child,
// feeds it its input, drains its output and error pipes, notices its exit,
// and hands the result to the caller over a one-shot channel.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "proc/exit_watch.h"  // reap
#include "proc/spawn.h"

namespace proc {

// What the reader collected. `exited` is false only when a wait error cut
// the watch short while the child might still run.
struct Harvest {
  std::string out;  // raw bytes, not yet decoded
  std::string err;
  int code = 0;     // exit status, or -1 when a signal ended the child
  int signal = 0;   // that signal, or 0
  std::optional<int> wait_error;  // errno; the fields above are then void
  bool exited = false;
};

// The one-shot channel. Shared because the reader may outlive capture: a
// deadline, or a descendant still holding the pipes, leaves it running.
//
// The child's pid is safe to signal and to watch for stops only while the
// child is unreaped (after that, it may belong to anyone), so the child is
// reaped only once the caller declares it is done with it.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Harvest> harvest;
  bool caller_done = false;  // no signal will be sent any more
  bool reaped = false;       // the caller reaped the child itself
};

// How long the pipes may stay open once the child itself has exited: a
// background descendant that inherited them must not hold up the result.
inline constexpr std::chrono::milliseconds kPipeGrace{300};

// Starts the reader thread for `child`; `input` (possibly absent) is written
// to its standard input, which is then closed. Returns 0, or the errno when
// no thread could be started (the child is then untouched but unwatched).
int start_reader(std::shared_ptr<Channel> channel, Child child, std::optional<std::string> input);

}  // namespace proc
