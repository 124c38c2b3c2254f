# What this system offers beyond POSIX, found by trying it. Each finding is
# a KESTREL_HAVE_... definition in the generated kestrel_platform.h, and
# only the seam files read them (see docs/platforms.md): everything else
# calls the seam. KESTREL_PORTABLE=ON turns every Linux-only finding off,
# so that a Linux build compiles and runs exactly the code macOS and the
# BSDs take.
include(CheckCXXSymbolExists)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)

option(KESTREL_PORTABLE "Use only what macOS and the BSDs offer, even where more is available" OFF)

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
  message(STATUS "Portable build: every Linux-only facility left out")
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

foreach(have IN LISTS kestrel_linux_only)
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
if(APPLE OR KESTREL_PORTABLE)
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
