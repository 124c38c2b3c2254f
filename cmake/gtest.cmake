# GoogleTest for the test programs. Debian's packaged library is built
# against libstdc++, and its symbols do not link into a program built on
# libc++ (std::string differs between the two), so with libc++ GoogleTest
# is compiled here from the sources Debian ships in the googletest package,
# with this build's own flags (sanitizers included).
include(CheckCXXSourceCompiles)
check_cxx_source_compiles([[
#include <version>
#ifndef _LIBCPP_VERSION
#error not libc++
#endif
int main() {}
]] KESTREL_LIBCXX)

set(KESTREL_GTEST_SOURCES /usr/src/googletest CACHE PATH
    "GoogleTest sources to build when the standard library is libc++ (Debian: googletest)")
# Homebrew's and FreeBSD's GoogleTest are built on libc++ already, and
# there no sources are installed: find_package then finds the right one.
if(KESTREL_LIBCXX AND EXISTS ${KESTREL_GTEST_SOURCES}/googletest/CMakeLists.txt)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # SYSTEM: its headers are not ours to keep warning-free. It defines the
  # GTest::gtest and GTest::gtest_main names find_package would.
  add_subdirectory(${KESTREL_GTEST_SOURCES} ${PROJECT_BINARY_DIR}/googletest
                   EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)
