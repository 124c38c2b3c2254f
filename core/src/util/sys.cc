/*
 * Thin POSIX and environment helpers: environment reads at three levels of strictness, stat-based
 * path checks, reading a whole descriptor or a size-bounded file, splitting colon lists, complete
 * writes, path joining, elapsed time and errno text. Every read or write loop retries on EINTR.
 */
#include "util/sys.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/text.h"

namespace util {

std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A variable set to the empty string is treated as unset.
std::optional<std::string> env_nonempty(const char* name) {
  auto v = env_raw(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// A value that is not valid UTF-8 is treated as unset.
std::optional<std::string> env_text(const char* name) {
  auto v = env_raw(name);
  if (!v || !is_utf8(*v)) return std::nullopt;
  return v;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Compares device and inode with those of "/", so a path that reaches the root through ".." or a
// symlink also counts.
bool is_file_system_root(const std::string& path) {
  struct stat st, root;
  return ::stat(path.c_str(), &st) == 0 && ::stat("/", &root) == 0 && st.st_dev == root.st_dev &&
         st.st_ino == root.st_ino;
}

// Reads to end of file with no size bound. Any error other than EINTR returns the errno and
// discards what was read so far.
std::expected<std::string, int> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
}

std::expected<std::string, FileRefusal> read_file(const std::string& path,
                                                  std::size_t max_bytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which is then refused as NotRegular. Every
  // open failure, a permission error included, is reported as Missing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileRefusal::Missing);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(FileRefusal::Failed);
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileRefusal::NotRegular);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(FileRefusal::TooLarge);
  }
  // The size is a hint: the file may grow while it is read, so the bound
  // is held on what is actually read.
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileRefusal::Failed);
    }
    // The check runs before the append, so out never exceeds max_bytes. For example, with a limit
    // of 10 and a file that grew to 12 bytes, a single read of 12 gives 0 + 12 > 10, which is
    // TooLarge.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return std::unexpected(FileRefusal::TooLarge);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Returns one more entry than there are colons: "a::b" gives "a", "", "b", and "" gives a single
// empty entry. This is why find_program skips an empty PATH explicitly.
std::vector<std::string_view> split_search_path(std::string_view list) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t colon = list.find(':');
    out.push_back(list.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    list.remove_prefix(colon + 1);
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes with data left counts as failure, so the loop cannot spin.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Adds a slash only when `a` is non-empty and lacks one: "" and "x" give "x", and "/usr/" and
// "bin" give "/usr/bin". A leading slash in `b` is kept as it is.
std::string path_join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  // duration_cast truncates, so 1.9 ms reads as 1.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace util
