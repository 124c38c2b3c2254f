// The first step of every stand-in engine: records how it was started into
// a directory, so a test can read back exactly what kestrel-agent passed.
//
//   recorder DIR ARG...
//
// writes DIR/argv (the ARGs, each ended by NUL), DIR/cwd (the physical
// working directory and a newline), DIR/env (the environment, each entry
// ended by NUL), DIR/stdin (all of standard input, read to its end) and
// then appends "run\n" to DIR/count. Only POSIX calls: `env -0` and
// /proc are not everywhere the tests run.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "recorder: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(125);
}

void write_all(int fd, const char* p, std::size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) fail("cannot write " + path);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void put(const std::string& path, const std::string& content, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) fail("cannot open " + path);
  write_all(fd, content.data(), content.size(), path);
  ::close(fd);
}

std::string nul_list(char* const* items) {
  std::string out;
  for (; *items != nullptr; ++items) {
    out += *items;
    out.push_back('\0');
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: recorder DIR ARG...\n", stderr);
    return 125;
  }
  const std::string dir = argv[1];
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create " + dir);

  put(dir + "/argv", nul_list(argv + 2), O_TRUNC);

  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) fail("cannot read the working directory");
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  put(dir + "/cwd", cwd + "\n", O_TRUNC);

  put(dir + "/env", nul_list(environ), O_TRUNC);

  std::string input;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EBADF) break;  // started with standard input closed
    if (n < 0) fail("cannot read standard input");
    if (n == 0) break;
    input.append(buf, static_cast<std::size_t>(n));
  }
  put(dir + "/stdin", input, O_TRUNC);

  put(dir + "/count", "run\n", O_APPEND);
  return 0;
}
