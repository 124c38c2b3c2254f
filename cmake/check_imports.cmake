# Fails when BINARY imports a call that only Linux offers: the portable
# build must compile the code macOS and the BSDs take, and this is how a
# Linux-only call slipping past the feature checks shows up here.
execute_process(COMMAND nm -D --undefined-only ${BINARY}
                OUTPUT_VARIABLE imports RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm could not read ${BINARY}")
endif()
set(linux_only pipe2 dup3 accept4 mremap pidfd_open close_range syscall prctl epoll_[a-z_]+
    signalfd eventfd inotify_[a-z_]+ memfd_create ppoll)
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
