# `cmake --install` after building only the program (`ninja kestrel-agent`)
# must still find the files that other targets make: the manual page and the
# package documentation. Each such install rule is preceded by this step,
# which builds the target that makes the file when the file is missing. A
# full build (or `ninja install`, which builds everything first) already
# has the file, so nothing is run from inside a running build.
function(kestrel_build_at_install target file)
  install(CODE "
    if(NOT EXISTS \"${file}\")
      message(STATUS \"Building ${target} for the install: ${file} is not built yet\")
      execute_process(COMMAND \"${CMAKE_COMMAND}\" --build \"${PROJECT_BINARY_DIR}\" --target ${target}
                      RESULT_VARIABLE kestrel_rc)
      if(NOT kestrel_rc EQUAL 0)
        message(FATAL_ERROR \"building ${target} for the install failed (\${kestrel_rc})\")
      endif()
    endif()
  ")
endfunction()
