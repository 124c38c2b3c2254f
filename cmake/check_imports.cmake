# What the portable build asks of the C library, checked against what macOS
# and FreeBSD provide. Two views:
#  - every object file of the build (product and tests, GoogleTest's own
#    excepted): each C function or variable it needs from outside must be
#    on the allow-list (cmake/portable/libc_symbols.txt), the names
#    libSystem and FreeBSD's libc both export, plus FreeBSD's extras for the
#    FreeBSD profile. Objects, not the linked programs: a sanitizer runtime
#    defines most libc calls itself and hides them from the import table.
#  - the linked BINARY's dynamic imports, for what the toolchain's runtime
#    brings in: none of the calls that only Linux has.
# Arguments: BUILD_DIR, ALLOWED (the list file), PROFILE (macOS|FreeBSD),
# BINARY.

# The allow-list: one name a line, '#' comments; names under "[FreeBSD]"
# count for that profile only.
file(STRINGS ${ALLOWED} lines)
set(allowed)
set(section common)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line MATCHES "^\\[(.*)\\]$")
    set(section ${CMAKE_MATCH_1})
  elseif(line AND (section STREQUAL "common" OR section STREQUAL PROFILE))
    list(APPEND allowed ${line})
  endif()
endforeach()

file(GLOB_RECURSE objects ${BUILD_DIR}/*.o)
list(FILTER objects EXCLUDE REGEX "/googletest/|/CMakeFiles/CMake(Tmp|Scratch)/|/bench/")
if(NOT objects)
  message(FATAL_ERROR "no object files under ${BUILD_DIR}")
endif()
execute_process(COMMAND nm -A -P --undefined-only ${objects}
                OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
execute_process(COMMAND nm -P --defined-only ${objects}
                OUTPUT_VARIABLE defined RESULT_VARIABLE rc_defined)
if(NOT rc EQUAL 0 OR NOT rc_defined EQUAL 0)
  message(FATAL_ERROR "nm could not read the object files under ${BUILD_DIR}")
endif()
# Our own C-named definitions (extern "C" callbacks, main) are not imports.
string(REGEX MATCHALL "\n[A-Za-z_][A-Za-z0-9_.$]* [TDBRVWC] " own "\n${defined}")
string(REGEX REPLACE "\n([^ ]+) [A-Z] " "\\1" own "${own}")

string(REPLACE "\n" ";" undefined "${undefined}")
set(offenders)
foreach(line IN LISTS undefined)
  # "path/to/file.o: name U"
  if(NOT line MATCHES "^(.*): ([^ ]+) [Uw]")
    continue()
  endif()
  set(object ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  # Not the C library's business: C++ names (the standard library's, ours,
  # GoogleTest's), the compiler's instrumentation and the linker's section
  # bounds, SQLite's and libpq's own APIs, and glibc's checked spellings of
  # standard calls (_FORTIFY_SOURCE: poll becomes __poll_chk, open __open_2).
  if(name MATCHES "^_Z|^__(asan|ubsan|sanitizer|lsan|msan|tsan)_|^_GLOBAL_OFFSET_TABLE_$|^__dso_handle$"
     OR name MATCHES "^__(start|stop)_[A-Za-z0-9_]+$|^sqlite3_|^PQ"
     OR name MATCHES "^__[a-z0-9_]+_chk$|^__(open|openat)(64)?_2$")
    continue()
  endif()
  list(FIND own ${name} mine)
  list(FIND allowed ${name} ok)
  if(mine EQUAL -1 AND ok EQUAL -1)
    string(REPLACE "${BUILD_DIR}/" "" object "${object}")
    list(APPEND offenders "${name} (${object})")
  endif()
endforeach()
if(offenders)
  list(REMOVE_DUPLICATES offenders)
  list(JOIN offenders "\n  " shown)
  message(FATAL_ERROR "not provided by ${PROFILE}'s C library (or not yet on "
                      "cmake/portable/libc_symbols.txt):\n  ${shown}")
endif()
list(LENGTH objects count)
message(STATUS "${count} object files ask ${PROFILE}'s C library only for what it has")

# The runtime's side: the linked program's dynamic imports.
execute_process(COMMAND nm -D --undefined-only ${BINARY}
                OUTPUT_VARIABLE imports RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm could not read ${BINARY}")
endif()
set(linux_only mremap pidfd_open syscall prctl epoll_[a-z_]+ signalfd inotify_[a-z_]+)
if(NOT PROFILE STREQUAL "FreeBSD")
  list(APPEND linux_only pipe2 dup3 accept4 close_range eventfd memfd_create ppoll)
endif()
set(found)
foreach(name IN LISTS linux_only)
  string(REGEX MATCHALL "[ \t]${name}(@[^\n]*)?\n" hits "${imports}\n")
  list(APPEND found ${hits})
endforeach()
if(found)
  string(REGEX REPLACE "[ \t\n]" "" found "${found}")
  message(FATAL_ERROR "${BINARY} imports Linux-only calls: ${found}")
endif()
message(STATUS "no Linux-only imports in ${BINARY}")
