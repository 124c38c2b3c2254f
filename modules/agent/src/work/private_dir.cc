#include "work/private_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "util/local_fs.h"
#include "util/disk_sync.h"
#include "util/sys.h"
#include "util/text.h"

namespace work {
namespace {

std::string shown(const std::string& path) { return util::shown(path); }

std::string failed(const std::string& what, const std::string& path, int err) {
  return what + " " + shown(path) + ": " + util::os_error_text(err);
}

// Creates each missing directory on the way to `path` with mode 0700,
// like `mkdir -p -m 700`; an existing one is left as it is.
void make_parents(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    (void)::mkdir(path.substr(0, slash).c_str(), 0700);
  }
  (void)::mkdir(path.c_str(), 0700);
}

// Why `path`, which could not be opened as a directory without following
// a link, is refused.
std::string refusal(const std::string& path, int err) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return shown(path) + " is a symbolic link — this program keeps its files only in a directory "
                         "of its own; remove the link";
  }
  if (err == ENOTDIR) return shown(path) + " is not a directory — remove it or move it aside";
  return failed("cannot open", path, err);
}

std::expected<std::optional<int>, std::string> open_dir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(refusal(path, errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(failed("cannot read", path, err));
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(shown(path) + " belongs to another user (uid " +
                           std::to_string(st.st_uid) +
                           ") — this program trusts only files of its own user there; remove it");
  }
  // Another user who may write here could plant a file, or delete a held
  // lock's file so that a second run takes a lock of its own beside it.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    ::close(fd);
    return std::unexpected(shown(path) + " is open to other users (mode " + mode +
                           ") — this program keeps its files only in a directory of its own; "
                           "run chmod 700 on it once nobody else's files are in it");
  }
  return fd;
}

// A name no other writer picks: this process, a counter, and the clock.
std::string temp_name(std::string_view name) {
  static std::atomic<unsigned> counter{0};
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%ld.%u.%llx.tmp", static_cast<long>(::getpid()),
                counter.fetch_add(1),
                static_cast<unsigned long long>(
                    std::chrono::steady_clock::now().time_since_epoch().count()));
  return "." + std::string(name) + suffix;
}

}  // namespace

std::string stable_hash(std::initializer_list<std::string_view> parts) {
  std::uint64_t hash = 1469598103934665603ULL;
  auto mix = [&hash](unsigned char c) {
    hash ^= c;
    hash *= 1099511628211ULL;
  };
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) mix(0);
    first = false;
    for (unsigned char c : part) mix(c);
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

std::expected<PrivateDir, std::string> PrivateDir::open(const std::string& path) {
  auto fd = open_dir(path);
  if (fd && !*fd) {
    make_parents(path);
    fd = open_dir(path);
    if (fd && !*fd) return std::unexpected(failed("cannot create", path, ENOENT));
  }
  if (!fd) return std::unexpected(fd.error());
  return PrivateDir(path, **fd);
}

std::expected<PrivateDir, std::string> PrivateDir::open_local(const std::string& path) {
  auto dir = open(path);
  if (!dir) return dir;
  if (auto network = util::network_file_system(dir->fd())) {
    return std::unexpected(shown(path) + " is on a network file system (" + *network +
                           ") — its locks may not hold and its calls may hang with the server; "
                           "set KESTREL_RUNTIME_DIR to a directory on a local disk");
  }
  return dir;
}

std::expected<std::optional<PrivateDir>, std::string> PrivateDir::open_existing(
    const std::string& path) {
  auto fd = open_dir(path);
  if (!fd) return std::unexpected(fd.error());
  if (!*fd) return std::nullopt;
  return PrivateDir(path, **fd);
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PrivateDir::~PrivateDir() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> PrivateDir::write(std::string_view name,
                                                   std::string_view content) const {
  const std::string target = util::path_join(path_, name);
  const std::string temp = temp_name(name);
  const int fd = ::openat(fd_, temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(failed("cannot write", util::path_join(path_, temp), errno));
  const bool written = util::write_all(fd, content) && util::sync_to_disk(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!written || ::renameat(fd_, temp.c_str(), fd_, std::string(name).c_str()) != 0) {
    const int why = written ? errno : err;
    (void)::unlinkat(fd_, temp.c_str(), 0);
    return std::unexpected(failed("cannot write", target, why));
  }
  if (util::sync_to_disk(fd_) != 0) return std::unexpected(failed("cannot sync", path_, errno));
  return {};
}

std::expected<std::optional<std::string>, std::string> PrivateDir::read(
    std::string_view name, std::size_t max_bytes) const {
  const std::string path = util::path_join(path_, name);
  // Non-blocking: a FIFO planted under the name must not hang the open.
  const int fd = ::openat(fd_, std::string(name).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    // The name itself tells a link: FreeBSD refuses one with EMLINK ("Too
    // many links"), not ELOOP.
    struct stat link;
    if (::fstatat(fd_, std::string(name).c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode)) {
      return std::unexpected(shown(path) + " is a symbolic link");
    }
    return std::unexpected(failed("cannot read", path, err));
  }
  struct stat st;
  std::string refused;
  if (::fstat(fd, &st) != 0) {
    refused = failed("cannot read", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    refused = shown(path) + " is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    refused = shown(path) + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  } else if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    refused = shown(path) + " is larger than " + std::to_string(max_bytes) + " bytes";
  }
  if (!refused.empty()) {
    ::close(fd);
    return std::unexpected(std::move(refused));
  }
  auto text = util::read_all(fd);
  ::close(fd);
  if (!text) return std::unexpected(failed("cannot read", path, text.error()));
  return std::move(*text);
}

void PrivateDir::remove(std::string_view name) const {
  if (::unlinkat(fd_, std::string(name).c_str(), 0) == 0) (void)util::sync_to_disk(fd_);
}

std::vector<std::string> PrivateDir::names_ending(std::string_view suffix) const {
  std::vector<std::string> found;
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return found;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return found;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with('.') || !name.ends_with(suffix)) continue;
    found.emplace_back(name);
  }
  ::closedir(listing);
  return found;
}

std::optional<std::uint64_t> PrivateDir::file_id(std::string_view name) const {
  struct stat st;
  if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

}  // namespace work
