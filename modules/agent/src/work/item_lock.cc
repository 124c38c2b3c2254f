#include "work/item_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "util/sys.h"
#include "util/text.h"

namespace work {
namespace {

LockRefusal cannot(std::string why) { return LockRefusal{false, std::nullopt, std::move(why)}; }

// The process id the holder wrote, when it has written one yet.
std::optional<long> holder_pid(int fd) {
  char text[32];
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  long pid = 0;
  const auto [end, ec] = std::from_chars(text, text + n, pid);
  if (ec != std::errc() || pid <= 0 || (end != text + n && *end != '\n')) return std::nullopt;
  return pid;
}

// Whether `fd` is still the file named `name` in `dir`: one removed or
// replaced between the open and the lock (by hand, by a cleaner of old
// files) is not the lock the next run finds, so the one found is locked
// instead.
bool still_named(int dir, const std::string& name, int fd) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::expected<ItemLock, LockRefusal> ItemLock::take(const PrivateDir& dir,
                                                    std::string_view ledger,
                                                    std::string_view node,
                                                    std::string_view item_id) {
  const std::string name = stable_hash({ledger, node, item_id}) + ".lock";
  const std::string path = util::path_join(dir.path(), name);
  for (;;) {
    const int fd =
        ::openat(dir.fd(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      return std::unexpected(cannot("cannot open " + util::shown(path) + ": " +
                                    util::os_error_text(errno)));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd);
      return std::unexpected(
          cannot(util::shown(path) + " is not a regular file of this user's — remove it"));
    }
    int locked;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      const int err = errno;
      LockRefusal refusal;
      if (err == EWOULDBLOCK) {
        refusal.busy = true;
        refusal.pid = holder_pid(fd);
      } else {
        refusal.error = "cannot lock " + util::shown(path) + ": " + util::os_error_text(err);
      }
      ::close(fd);
      return std::unexpected(std::move(refusal));
    }
    if (!still_named(dir.fd(), name, fd)) {
      ::close(fd);
      continue;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
      // The lock holds all the same; only the message of a second run
      // loses the process id.
    }
    return ItemLock(fd);
  }
}

ItemLock::ItemLock(ItemLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ItemLock::~ItemLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace work
