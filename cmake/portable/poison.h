// Forced into every file of the portable build, product and tests alike
// (cmake/platform.cmake adds it with -include). The portable build runs on
// Linux, where glibc declares names that macOS or FreeBSD lack, so a file
// using one compiles here and fails there; nm cannot see a constant at all.
// This header makes each such name an error here too: the system headers
// that define them are read first, then the names are poisoned, so any
// later use (ours, a test's) stops the build.
//
// The build also leaves _GNU_SOURCE undefined, as macOS and FreeBSD know
// nothing of it: glibc then declares what POSIX and the BSD defaults
// declare. A few functions glibc keeps behind _GNU_SOURCE are declared by
// default on both other systems: libc++'s own headers call some (macOS and
// FreeBSD declare them in <xlocale.h>), our code others (mkostemp,
// dladdr, RTLD_NEXT, the posix_spawn chdir actions: macOS 10.15 and
// FreeBSD 13.1 have them). Those alone are declared here, with glibc's signatures.
#pragma once

// The C++ library's configuration first: libstdc++ defines _GNU_SOURCE
// there, and glibc must see it before its first header.
#ifdef __cplusplus
#include <version>
#endif

#if defined(__cplusplus) && !defined(_GNU_SOURCE)
#include <dlfcn.h>
#include <locale.h>
#include <pthread.h>
#include <spawn.h>
#include <stdarg.h>
#include <time.h>
extern "C" {
typedef struct {
  const char* dli_fname;
  void* dli_fbase;
  const char* dli_sname;
  void* dli_saddr;
} Dl_info;
int dladdr(const void*, Dl_info*) noexcept;
int mkostemp(char*, int);
int posix_spawn_file_actions_addchdir_np(posix_spawn_file_actions_t*, const char*) noexcept;
int posix_spawn_file_actions_addfchdir_np(posix_spawn_file_actions_t*, int) noexcept;
#ifndef RTLD_NEXT
#define RTLD_NEXT ((void*)-1l)
#endif
int vasprintf(char**, const char*, va_list) noexcept;
long long strtoll_l(const char*, char**, int, locale_t) noexcept;
unsigned long long strtoull_l(const char*, char**, int, locale_t) noexcept;
float strtof_l(const char*, char**, locale_t) noexcept;
double strtod_l(const char*, char**, locale_t) noexcept;
long double strtold_l(const char*, char**, locale_t) noexcept;
int pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, clockid_t,
                           const struct timespec*);
}
#endif

// Every header that defines a poisoned name, read before the poison (their
// include guards keep later inclusions from reading the names again).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Neither macOS nor FreeBSD has these.
#undef O_TMPFILE
#undef O_NOATIME
#undef O_LARGEFILE
#undef F_SETPIPE_SZ
#undef F_GETPIPE_SZ
#undef F_OFD_GETLK
#undef F_OFD_SETLK
#undef F_OFD_SETLKW
#undef MAP_POPULATE
#undef MAP_HUGETLB
#undef MAP_FIXED_NOREPLACE
#undef MAP_LOCKED
#undef MREMAP_MAYMOVE
#undef MREMAP_FIXED
#undef MADV_HUGEPAGE
#undef MADV_NOHUGEPAGE
#undef MADV_DONTDUMP
#undef MSG_MORE
#undef AT_EMPTY_PATH
#undef SO_PEERCRED
#undef CLOCK_MONOTONIC_COARSE
#undef CLOCK_REALTIME_COARSE
#undef SYS_pidfd_open
#undef SYS_pidfd_send_signal
#undef SYS_close_range
#undef P_PIDFD
#undef SIGPOLL
#undef SIGPWR
#undef SIGSTKFLT
#pragma GCC poison O_TMPFILE O_NOATIME O_LARGEFILE F_SETPIPE_SZ F_GETPIPE_SZ
#pragma GCC poison F_OFD_GETLK F_OFD_SETLK F_OFD_SETLKW
#pragma GCC poison MAP_POPULATE MAP_HUGETLB MAP_FIXED_NOREPLACE MAP_LOCKED
#pragma GCC poison MREMAP_MAYMOVE MREMAP_FIXED MADV_HUGEPAGE MADV_NOHUGEPAGE MADV_DONTDUMP
#pragma GCC poison MSG_MORE AT_EMPTY_PATH SO_PEERCRED CLOCK_MONOTONIC_COARSE CLOCK_REALTIME_COARSE
#pragma GCC poison SYS_pidfd_open SYS_pidfd_send_signal SYS_close_range P_PIDFD
#pragma GCC poison SIGPOLL SIGPWR SIGSTKFLT
// Only functions whose names no C++ library uses for its own members
// (std::list::splice is one): the allow-list of the objects' imports
// catches the rest (cmake/check_imports.cmake).
#pragma GCC poison mremap pidfd_open pidfd_send_signal prctl vmsplice
#pragma GCC poison epoll_create epoll_create1 epoll_ctl epoll_wait epoll_pwait
#pragma GCC poison signalfd inotify_init inotify_init1 inotify_add_watch
#pragma GCC poison secure_getenv get_nprocs sched_getaffinity gettid fallocate

// FreeBSD 14 has these (pipe2 and O_PATH among them); macOS does not.
#ifndef KESTREL_POISON_FOR_FREEBSD
#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#undef MSG_NOSIGNAL
#undef O_PATH
#undef O_DIRECT
#undef CLOCK_BOOTTIME
#pragma GCC poison SOCK_CLOEXEC SOCK_NONBLOCK MSG_NOSIGNAL O_PATH O_DIRECT CLOCK_BOOTTIME
#pragma GCC poison pipe2 dup3 accept4 ppoll close_range eventfd memfd_create getrandom
#pragma GCC poison posix_fallocate clock_nanosleep timer_create sem_timedwait
#pragma GCC poison pthread_mutex_timedlock execvpe
#endif
