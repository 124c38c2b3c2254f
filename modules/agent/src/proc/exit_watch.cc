#include "proc/exit_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <utility>

#include "kestrel_platform.h"
#include "util/pipe.h"

#if KESTREL_HAVE_PIDFD_OPEN
#include <sys/syscall.h>
#endif

namespace proc {

namespace {

// The SIGCHLD side. Each watch borrows one slot: a pipe made once and kept
// for the life of the process, so that the handler never writes to a
// descriptor number that was closed and reused meanwhile. The handler
// writes to every slot's pipe; a free slot's pipe is emptied when it is
// borrowed again, and a full one just refuses the byte.
constexpr std::size_t kSlots = 32;

struct Slot {
  std::atomic<int> read{-1};
  std::atomic<int> write{-1};
  std::atomic<bool> busy{false};
};

std::array<Slot, kSlots> slots;
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

// One byte into a slot's pipe; a full pipe already holds a wake-up.
void poke(int fd) {
  const ssize_t n = write(fd, "", 1);
  (void)n;
}

// Runs in signal context: only async-signal-safe calls.
void wake_watches(int) {
  const int saved_errno = errno;
  for (Slot& slot : slots) {
    const int fd = slot.write.load();
    if (fd >= 0) poke(fd);
  }
  errno = saved_errno;
}

// Installed at the first watch that needs it, and kept: a reader may
// outlive the run it watched. Checked again at each watch, since anyone
// may have set SIGCHLD aside meanwhile (ignored, it would also let the
// kernel reap our children). Restarted calls keep the rest of the process
// from seeing EINTR for a child's end.
void install_handler() {
  struct sigaction current {};
  if (sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == wake_watches &&
      (current.sa_flags & SA_NOCLDWAIT) == 0) {
    return;
  }
  struct sigaction act {};
  act.sa_handler = wake_watches;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  sigaction(SIGCHLD, &act, nullptr);
}

// `fd` moved above the standard streams (closed on exec), or -1. Opened
// while one of them was closed, a descriptor of ours would take its number
// and could later be replaced by whoever restores that stream.
int above_stdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void drain(int fd) {
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0 || errno == EINTR) {
  }
}

// A free slot with its pipe emptied and then one byte in it, so that the
// first poll looks at the child at once. Errors are errno values.
std::expected<int, int> borrow_slot() {
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& slot = slots[i];
    bool free = false;
    if (!slot.busy.compare_exchange_strong(free, true)) continue;
    if (slot.write.load() < 0) {
      int fds[2];
      if (const int err = util::cloexec_pipe(fds); err != 0) {
        slot.busy.store(false);
        return std::unexpected(err);
      }
      const int read_end = above_stdio(fds[0]);
      const int write_end = above_stdio(fds[1]);
      if (read_end < 0 || write_end < 0) {
        const int err = errno;
        if (read_end >= 0) close(read_end);
        if (write_end >= 0) close(write_end);
        slot.busy.store(false);
        return std::unexpected(err);
      }
      set_nonblocking(read_end);
      set_nonblocking(write_end);
      slot.read.store(read_end);
      slot.write.store(write_end);
    }
    install_handler();
    drain(slot.read.load());
    poke(slot.write.load());
    return static_cast<int>(i);
  }
  return std::unexpected(EMFILE);
}

// A pidfd for `pid`; invalid when the kernel has none or refuses it.
UniqueFd open_pidfd([[maybe_unused]] pid_t pid) {
#if KESTREL_HAVE_PIDFD_OPEN
  // Through syscall(): glibc's own wrapper lacks C linkage in the headers
  // of some releases.
  return UniqueFd(above_stdio(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))));
#else
  return UniqueFd();
#endif
}

// Exit status of `pid` without reaping it; nullopt while it runs. Stops
// are left out by the flags, and again by the code: macOS's waitid reports
// a stopped child even when only exits are asked for.
std::expected<std::optional<ExitStatus>, int> peek_exit(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  if (info.si_pid == 0) return std::nullopt;
  switch (info.si_code) {
    case CLD_EXITED:
      return ExitStatus{info.si_status, 0};
    case CLD_KILLED:
    case CLD_DUMPED:
      return ExitStatus{-1, info.si_status};
    default:
      return std::nullopt;
  }
}

}  // namespace

std::expected<ExitWatch, int> ExitWatch::open(pid_t pid, std::optional<Means> means) {
  if (means != Means::Sigchld) {
    UniqueFd pidfd = open_pidfd(pid);
    if (pidfd.valid()) return ExitWatch(pid, std::move(pidfd), -1);
    if (means == Means::Pidfd) return std::unexpected(ENOSYS);
  }
  auto slot = borrow_slot();
  if (!slot) return std::unexpected(slot.error());
  return ExitWatch(pid, UniqueFd(), *slot);
}

ExitWatch::ExitWatch(ExitWatch&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      slot_(std::exchange(other.slot_, -1)) {}

ExitWatch::~ExitWatch() {
  if (slot_ >= 0) slots[static_cast<std::size_t>(slot_)].busy.store(false);
}

int ExitWatch::fd() const {
  return slot_ >= 0 ? slots[static_cast<std::size_t>(slot_)].read.load() : pidfd_.get();
}

std::expected<std::optional<ExitStatus>, int> ExitWatch::check() {
  // Emptied before the look, so that an exit after it still leaves a byte.
  if (slot_ >= 0) drain(fd());
  return peek_exit(pid_);
}

void reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace proc
