# What this system offers beyond POSIX, found by trying it. Each finding is
# a KESTREL_HAVE_... definition in the generated kestrel_platform.h, and
# only the seam files read them (see docs/platforms.md): everything else
# calls the seam. KESTREL_PORTABLE=ON (or macOS) turns every Linux-only
# finding off, so that a Linux build compiles and runs exactly the code
# macOS takes; KESTREL_PORTABLE=FreeBSD keeps what FreeBSD has too (pipe2,
# O_PATH) and turns off only what it lacks.
include(CheckCXXSymbolExists)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)

set(KESTREL_PORTABLE OFF CACHE STRING
    "Use only what another system offers, even where more is available: OFF, ON (= macOS), macOS or FreeBSD")
set_property(CACHE KESTREL_PORTABLE PROPERTY STRINGS OFF ON macOS FreeBSD)
if(KESTREL_PORTABLE STREQUAL "FreeBSD")
  set(KESTREL_PORTABLE_PROFILE FreeBSD)
elseif(KESTREL_PORTABLE)
  set(KESTREL_PORTABLE_PROFILE macOS)
endif()

set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)

# Linux-only findings: each one has a POSIX path beside it.
set(kestrel_linux_only
  KESTREL_HAVE_PIPE2 KESTREL_HAVE_PIDFD_OPEN KESTREL_HAVE_O_PATH
  KESTREL_HAVE_F_SETPIPE_SZ KESTREL_HAVE_MREMAP KESTREL_HAVE_MADV_HUGEPAGE
  KESTREL_HAVE_STATFS_F_TYPE)

if(KESTREL_PORTABLE)
  foreach(have IN LISTS kestrel_linux_only)
    set(${have} 0)
  endforeach()
  if(KESTREL_PORTABLE_PROFILE STREQUAL "FreeBSD")
    # FreeBSD 14 has both (pipe2 since 10), declared by default.
    set(KESTREL_HAVE_PIPE2 1)
    set(KESTREL_HAVE_O_PATH 1)
  endif()
  message(STATUS "Portable build (${KESTREL_PORTABLE_PROFILE}): what that system lacks is left out")
else()
  check_cxx_symbol_exists(pipe2 "unistd.h;fcntl.h" KESTREL_HAVE_PIPE2)
  # Through syscall(): some glibc releases declare no wrapper for it.
  check_cxx_source_compiles([[
    #include <sys/syscall.h>
    #include <unistd.h>
    int main() { return static_cast<int>(syscall(SYS_pidfd_open, 1, 0)); }]]
    KESTREL_HAVE_PIDFD_OPEN)
  check_cxx_symbol_exists(O_PATH "fcntl.h" KESTREL_HAVE_O_PATH)
  check_cxx_symbol_exists(F_SETPIPE_SZ "fcntl.h" KESTREL_HAVE_F_SETPIPE_SZ)
  check_cxx_source_compiles([[
    #include <sys/mman.h>
    int main() { return mremap(nullptr, 0, 0, MREMAP_MAYMOVE) == MAP_FAILED; }]]
    KESTREL_HAVE_MREMAP)
  check_cxx_symbol_exists(MADV_HUGEPAGE "sys/mman.h" KESTREL_HAVE_MADV_HUGEPAGE)
  # Linux names a file system by a magic number in statfs's f_type.
  check_cxx_source_compiles([[
    #include <sys/vfs.h>
    int main() { struct statfs s; return fstatfs(0, &s) == 0 && s.f_type == 0x6969; }]]
    KESTREL_HAVE_STATFS_F_TYPE)
endif()

# macOS and the BSDs flag a local file system with MNT_LOCAL.
check_cxx_source_compiles([[
  #include <sys/param.h>
  #include <sys/mount.h>
  int main() { struct statfs s; return fstatfs(0, &s) == 0 && (s.f_flags & MNT_LOCAL) != 0; }]]
  KESTREL_HAVE_MNT_LOCAL)
if(KESTREL_HAVE_MNT_LOCAL)
  set(KESTREL_HAVE_MNT_LOCAL 1)
else()
  set(KESTREL_HAVE_MNT_LOCAL 0)
endif()

unset(CMAKE_REQUIRED_DEFINITIONS)

# The headers and constants of the other system, as far as Linux can stand
# in for them: every file (product and tests) gets cmake/portable/poison.h,
# which makes the names that system lacks a compile error, and the macOS
# profile drops _GNU_SOURCE, which neither system knows, wherever the C++
# library copes without it (libc++ does; libstdc++ defines it itself).
# Real macOS and FreeBSD compile with their own headers, so this is for
# Linux (glibc) only.
if(KESTREL_PORTABLE AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  check_cxx_source_compiles([[
    #include <version>
    #ifndef _LIBCPP_VERSION
    #error not libc++
    #endif
    int main() {}]] KESTREL_PORTABLE_LIBCXX)
  # GoogleTest, built from Debian's sources for libc++ (cmake/gtest.cmake),
  # is not ours: macOS and FreeBSD install their own build of it.
  set(ours "$<NOT:$<IN_LIST:$<TARGET_PROPERTY:NAME>,gtest;gtest_main;gmock;gmock_main>>")
  add_compile_options("$<${ours}:SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/portable/poison.h>")
  if(KESTREL_PORTABLE_PROFILE STREQUAL "FreeBSD")
    # glibc declares pipe2 and O_PATH only under _GNU_SOURCE; FreeBSD's
    # headers declare them by default. Everything FreeBSD lacks is
    # poisoned all the same.
    add_compile_options("$<${ours}:-DKESTREL_POISON_FOR_FREEBSD>")
  elseif(KESTREL_PORTABLE_LIBCXX)
    # What macOS declares by default: POSIX with XSI, and the BSD names.
    add_compile_options("$<${ours}:-U_GNU_SOURCE;-D_DEFAULT_SOURCE;-D_XOPEN_SOURCE=700>")
  endif()
endif()

# Where macOS and FreeBSD declare the *_l functions (nl_langinfo_l among
# them): <xlocale.h>, which glibc dropped. Checked, not assumed, in every
# build, so the Linux build reads the same code path as far as it can.
include(CheckIncludeFileCXX)
check_include_file_cxx(xlocale.h KESTREL_HAVE_XLOCALE_H)
# A sync that reaches the disk itself: macOS's fsync leaves the data in the
# drive's cache, and only fcntl(F_FULLFSYNC) flushes it.
check_cxx_symbol_exists(F_FULLFSYNC "fcntl.h" KESTREL_HAVE_F_FULLFSYNC)

foreach(have IN LISTS kestrel_linux_only ITEMS KESTREL_HAVE_XLOCALE_H KESTREL_HAVE_F_FULLFSYNC)
  if(${have})
    set(${have} 1)
  else()
    set(${have} 0)
  endif()
endforeach()

# On macOS /home is an automount point: touching it can hang for seconds.
if(APPLE)
  set(KESTREL_HOME_IS_AUTOMOUNT 1)
else()
  set(KESTREL_HOME_IS_AUTOMOUNT 0)
endif()

# The directory pkg-config named for libpq, tried first when it is loaded:
# a keg-only Homebrew libpq is not on the loader's default path.
set(KESTREL_LIBPQ_DIR "${PQ_LIBDIR}")
# Then the directories this platform's packages put it in. libpq is only
# ever loaded by absolute path: a bare name makes Apple's dlopen search the
# working directory too, where anyone's repository may hold a libpq.
if(APPLE)
  set(kestrel_libpq_dirs /opt/homebrew/opt/libpq/lib /usr/local/opt/libpq/lib
      /opt/homebrew/lib /usr/local/lib /opt/local/lib)
elseif(CMAKE_SYSTEM_NAME MATCHES "BSD")
  set(kestrel_libpq_dirs /usr/local/lib /usr/pkg/lib)
else()
  set(kestrel_libpq_dirs)
  if(CMAKE_LIBRARY_ARCHITECTURE)
    list(APPEND kestrel_libpq_dirs /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
  endif()
  list(APPEND kestrel_libpq_dirs /usr/lib64 /usr/lib /usr/local/lib)
endif()
list(JOIN kestrel_libpq_dirs ":" KESTREL_LIBPQ_SYSTEM_DIRS)
# What to install when it cannot be loaded, in this system's words.
if(APPLE)
  set(KESTREL_LIBPQ_HINT "install it with `brew install libpq`")
elseif(CMAKE_SYSTEM_NAME MATCHES "BSD")
  set(KESTREL_LIBPQ_HINT "install it with `pkg install postgresql16-client`")
else()
  set(KESTREL_LIBPQ_HINT "install libpq5 (Debian, Ubuntu) or your system's libpq package")
endif()

# Where this program's own file is, to find the guard program installed
# beside it: Apple's loader call, the BSDs' sysctl, else the /proc link
# (Linux, and the portable build on Linux). Not Linux-only findings: each
# is simply absent where it does not apply.
check_cxx_symbol_exists(_NSGetExecutablePath "mach-o/dyld.h" KESTREL_HAVE_NSGETEXECUTABLEPATH)
check_cxx_source_compiles([[
  #include <sys/types.h>
  #include <sys/sysctl.h>
  int main() { int mib[] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1}; return mib[0]; }]]
  KESTREL_HAVE_KERN_PROC_PATHNAME)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrel_platform.h.in
               ${PROJECT_BINARY_DIR}/generated/kestrel_platform.h @ONLY)
add_library(kestrel-platform INTERFACE)
target_include_directories(kestrel-platform INTERFACE ${PROJECT_BINARY_DIR}/generated)

# Relocations resolved at start and then made read-only, where the linker
# takes the flags (Apple's has no -z).
check_linker_flag(CXX "LINKER:-z,relro,-z,now" KESTREL_LINKER_RELRO)
if(KESTREL_LINKER_RELRO)
  add_link_options(LINKER:-z,relro,-z,now)
endif()

# The static C++ runtime: Apple links its C++ library only dynamically, and
# a toolchain without the static archives (libc++ built without them) gets
# the shared one rather than a failed link. The portable build links as
# Apple does: Linux's static libc++ and SQLite archives would bring their
# own Linux-only calls (futexes through syscall, mremap) into the binary.
# The BSDs link as Apple does: their libc++ archives are built for their
# own base system, and the ports' SQLite is a shared library.
if(APPLE OR KESTREL_PORTABLE OR CMAKE_SYSTEM_NAME MATCHES "BSD")
  set(kestrel_static_default OFF)
else()
  set(kestrel_static_default ON)
endif()
option(KESTREL_STATIC_RUNTIME "Link SQLite and the C++ runtime statically into kestrel-agent"
       ${kestrel_static_default})
set(KESTREL_STATIC_RUNTIME_FLAGS -static-libstdc++ -static-libgcc)
if(KESTREL_STATIC_RUNTIME AND NOT KESTREL_SANITIZE)
  set(CMAKE_REQUIRED_LINK_OPTIONS ${KESTREL_STATIC_RUNTIME_FLAGS})
  check_cxx_source_compiles([[
    #include <string>
    int main(int argc, char**) { return static_cast<int>(std::to_string(argc).size()); }]]
    KESTREL_STATIC_RUNTIME_LINKS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT KESTREL_STATIC_RUNTIME_LINKS)
    message(STATUS "The C++ runtime cannot be linked statically here: linking it dynamically")
    set(KESTREL_STATIC_RUNTIME OFF)
  endif()
endif()
