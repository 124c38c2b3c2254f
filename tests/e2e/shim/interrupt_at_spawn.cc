// Preloaded into kestrel-agent by the interrupt tests: right after the
// first posix_spawn succeeds (the child has started, its group is not yet
// known to the caller), SIGINT is sent to the whole process, as if the
// person had pressed Ctrl-C at exactly that moment. The child's pid goes
// to the file named by $KESTREL_SHIM_SPAWNED, so the test can look for it
// afterwards. The product itself has no hook for this.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

using SpawnFn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                        const posix_spawnattr_t*, char* const[], char* const[]);

bool fired = false;

void note_pid(pid_t pid) {
  const char* path = getenv("KESTREL_SHIM_SPAWNED");
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char text[32];
  const int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(pid));
  if (n > 0) (void)!write(fd, text, static_cast<size_t>(n));
  close(fd);
}

// $KESTREL_SHIM_LOADED names a file made when the shim is loaded: how a
// test finds out whether this system's loader preloads at all.
__attribute__((constructor)) void announce_loaded() {
  if (const char* path = getenv("KESTREL_SHIM_LOADED")) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
}

}  // namespace

extern "C" int posix_spawn(pid_t* pid, const char* path,
                           const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attr, char* const argv[],
                           char* const envp[]) {
  static const auto real = reinterpret_cast<SpawnFn>(dlsym(RTLD_NEXT, "posix_spawn"));
  const int rc = real(pid, path, actions, attr, argv, envp);
  if (rc == 0 && !__atomic_exchange_n(&fired, true, __ATOMIC_SEQ_CST)) {
    note_pid(*pid);
    kill(getpid(), SIGINT);
    // Time for any thread that does not block SIGINT to take it.
    const timespec pause{0, 200 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return rc;
}
