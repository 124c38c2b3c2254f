#include "util/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kestrel_platform.h"

namespace util {

int cloexec_pipe(int fds[2]) {
#if KESTREL_HAVE_PIPE2
  return pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
#else
  // Without pipe2 the flag is set right after: a child exec'd by another
  // thread in between would inherit the ends. Our own children are all
  // started from the thread that makes their pipes, so only a library's
  // spawning thread could see that window.
  if (pipe(fds) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int err = errno;
      close(fds[0]);
      close(fds[1]);
      return err;
    }
  }
  return 0;
#endif
}

}  // namespace util
