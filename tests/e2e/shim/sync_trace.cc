// Preloaded into kestrel-agent by a test that checks the order in which a
// file is made durable: every fsync and rename the process makes is
// appended, as "fsync <path>" or "rename <from> <to>" with each path made
// whole from its descriptor (/proc/self/fd), to the file named by
// $KESTREL_SHIM_TRACE. The product itself has no hook for this.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

std::string path_of_fd(int fd) {
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
}

std::string path_at(int dir, const char* name) {
  if (name[0] == '/') return name;
  char cwd[PATH_MAX];
  if (dir != AT_FDCWD) return path_of_fd(dir) + "/" + name;
  return std::string(getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") + "/" + name;
}

void trace(const std::string& line) {
  const char* path = getenv("KESTREL_SHIM_TRACE");
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

template <class Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto next = real<int (*)(int)>("fsync");
  trace("fsync " + path_of_fd(fd));
  return next(fd);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static const auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  trace("rename " + path_at(from_dir, from) + " " + path_at(to_dir, to));
  return next(from_dir, from, to_dir, to);
}

extern "C" int rename(const char* from, const char* to) {
  return renameat(AT_FDCWD, from, AT_FDCWD, to);
}
