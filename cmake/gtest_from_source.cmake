# GoogleTest for the tests. Debian's packaged library is built against
# libstdc++, so a build with libc++ (or when asked) compiles it from
# Debian's googletest sources instead.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles([[
  #include <version>
  #ifndef _LIBCPP_VERSION
  #error not libc++
  #endif
  int main() {}]] KESTREL_USES_LIBCXX)
set(kestrel_gtest_source_default OFF)
if(KESTREL_USES_LIBCXX)
  set(kestrel_gtest_source_default ON)
endif()
option(KESTREL_GTEST_FROM_SOURCE "Build GoogleTest from its sources" ${kestrel_gtest_source_default})
set(KESTREL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources")

if(KESTREL_GTEST_FROM_SOURCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${KESTREL_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Recent releases name the targets as the installed package does.
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
