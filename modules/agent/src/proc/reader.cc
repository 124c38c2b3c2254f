#include "proc/reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <expected>
#include <new>
#include <system_error>
#include <thread>

#include "kestrel_platform.h"
#include "proc/held_signals.h"
#include "proc/page_buffer.h"

namespace proc {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 1024 * 1024;
constexpr std::size_t kWriteChunk = 64 * 1024;

// A roomier output pipe means fewer switches between a prolific child and
// us. Only Linux lets a pipe grow; refused (a per-user limit), or
// elsewhere, the default size does.
void widen_pipe([[maybe_unused]] const UniqueFd& fd) {
#if KESTREL_HAVE_F_SETPIPE_SZ
  constexpr int kRoomyPipe = 1024 * 1024;
  if (fd.valid()) fcntl(fd.get(), F_SETPIPE_SZ, kRoomyPipe);
#endif
}

void set_nonblocking(const UniqueFd& fd) {
  if (!fd.valid()) return;
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

// One output pipe and what came through it.
struct Drain {
  UniqueFd fd;
  PageBuffer bytes;
  std::optional<int> error;

  // Reads what is there now; closes the pipe at its end or on an error.
  void pull() {
    while (fd.valid()) {
      const std::span<char> space = bytes.spare(kReadChunk);
      if (space.empty()) {
        fail(ENOMEM);
        return;
      }
      const ssize_t n = read(fd.get(), space.data(), space.size());
      if (n > 0) {
        bytes.commit(static_cast<std::size_t>(n));
      } else if (n == 0) {
        fd.reset();
      } else if (errno == EAGAIN) {
        return;
      } else if (errno != EINTR) {
        fail(errno);
      }
    }
  }

  void fail(int err) {
    error = err;
    fd.reset();
  }
};

// The child's input, written as the pipe takes it. Errors (the child quit
// reading) end the writing silently: the child's exit tells the story.
struct Feed {
  UniqueFd fd;
  std::string text;
  std::size_t written = 0;

  void push() {
    while (fd.valid()) {
      const std::size_t rest = text.size() - written;
      if (rest == 0) {
        fd.reset();
        return;
      }
      const ssize_t n = write(fd.get(), text.data() + written, std::min(rest, kWriteChunk));
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        return;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        fd.reset();
      }
    }
  }
};

class Reader {
 public:
  Reader(Child child, std::optional<std::string> input)
      : exit_(std::move(child.exit)) {
    out_.fd = std::move(child.stdout_r);
    err_.fd = std::move(child.stderr_r);
    feed_.fd = std::move(child.stdin_w);
    if (input) feed_.text = std::move(*input);
    set_nonblocking(out_.fd);
    set_nonblocking(err_.fd);
    widen_pipe(out_.fd);
    set_nonblocking(feed_.fd);
  }

  Harvest run() {
    while (step()) {
    }
    feed_.fd.reset();
    Harvest h;
    h.exited = exited_at_.has_value();
    h.wait_error = wait_error_ ? wait_error_ : out_.error ? out_.error : err_.error;
    h.code = code_;
    h.signal = signal_;
    // Out of memory for the hand-over, the run fails as a wait would.
    auto out = out_.bytes.take();
    auto err = err_.bytes.take();
    if (!out || !err) {
      h.wait_error = !out ? out.error() : err.error();
      return h;
    }
    h.out = std::move(*out);
    h.err = std::move(*err);
    return h;
  }

 private:
  // One round of waiting; false when the watch is over.
  bool step() {
    if (exited_at_ && !out_.fd.valid() && !err_.fd.valid()) return false;
    int timeout_ms = -1;
    if (exited_at_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *exited_at_ + kPipeGrace - Clock::now());
      if (left.count() <= 0) return false;
      timeout_ms = static_cast<int>(left.count());
    }

    std::array<pollfd, 4> fds{};
    std::size_t count = 0;
    const auto watch = [&](const UniqueFd& fd, short events) {
      if (fd.valid()) fds[count++] = {fd.get(), events, 0};
    };
    watch(feed_.fd, POLLOUT);
    watch(out_.fd, POLLIN);
    watch(err_.fd, POLLIN);
    const bool exit_watched = !exited_at_;
    if (exit_watched) fds[count++] = {exit_.fd(), POLLIN, 0};

    if (poll(fds.data(), count, timeout_ms) < 0 && errno != EINTR) {
      wait_error_ = errno;
      return false;
    }
    // A non-blocking attempt on each pipe costs less than working out
    // which poll entry belongs to which.
    feed_.push();
    out_.pull();
    err_.pull();
    const bool exit_signalled = exit_watched && fds[count - 1].revents != 0;
    if (exit_signalled) check_exit();
    return true;
  }

  void check_exit() {
    auto status = exit_.check();
    if (!status) {
      wait_error_ = status.error();
      exited_at_ = Clock::now() - kPipeGrace;  // nothing more to wait for
      return;
    }
    if (!*status) return;
    code_ = (*status)->code;
    signal_ = (*status)->signal;
    exited_at_ = Clock::now();
  }

  ExitWatch exit_;
  Drain out_;
  Drain err_;
  Feed feed_;
  std::optional<Clock::time_point> exited_at_;
  std::optional<int> wait_error_;
  int code_ = 0;
  int signal_ = 0;
};

}  // namespace

int start_reader(std::shared_ptr<Channel> channel, Child child, std::optional<std::string> input) {
  const pid_t pid = child.pid;
  auto work = [channel, pid, reader = Reader(std::move(child), std::move(input))]() mutable {
    Harvest harvest = reader.run();
    std::unique_lock lock(channel->mu);
    channel->harvest = std::move(harvest);
    channel->cv.notify_all();
    channel->cv.wait(lock, [&] { return channel->caller_done; });
    if (!channel->reaped) {
      lock.unlock();
      reap(pid);
    }
  };
  try {
    // Interrupts are for the caller's thread, whose handler forwards them
    // to the child's group; and a write to a child that quit reading must
    // fail with EPIPE here rather than end the process.
    const HeldSignals held({SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE});
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    return e.code().value();
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  return 0;
}

}  // namespace proc
