# `cpack` from the build directory: on Debian one .deb holding the binary,
# the manual page and the shell completions, installed under /usr; elsewhere
# (macOS, the BSDs, other Linux systems) a .tar.gz of the same tree, for a
# ports or Homebrew recipe to take. The .deb's runtime dependencies come
# from dpkg-shlibdeps reading the binary, so they follow how it is linked
# (with the static runtime, libc alone).
set(KESTREL_PACKAGE_MAINTAINER "kestrel fleet maintainers <fleet@kestrel.invalid>"
    CACHE STRING "Maintainer named in the Debian package")

include(GNUInstallDirs)

include(${CMAKE_CURRENT_LIST_DIR}/package_format.cmake)
set(CPACK_GENERATOR ${KESTREL_PACKAGE_GENERATOR})
set(CPACK_PACKAGE_NAME kestrel-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KESTREL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "delegate prompts and ledger work items to AI coding agents")
# Wrapped as Debian wants it (lines of at most 80 characters).
set(CPACK_PACKAGE_DESCRIPTION [[
kestrel-agent is the agent command of the kestrel fleet tool. It never
talks to a model itself: for every request it plans one child process for
an external agent CLI (Claude Code, Ollama, Google's agent CLI, the
in-house kiln-agent loop), runs it under a deadline and reports what came
back. It also works items of the fleet's shared ledger (an SQLite file or
a PostgreSQL server) end to end.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What Debian policy asks of every package beside its files: a
# machine-readable copyright file and a changelog, under
# /usr/share/doc/<package>. A native version (no Debian revision) has
# changelog.gz, one with a revision changelog.Debian.gz; its entry names
# the version, the maintainer and a date that SOURCE_DATE_EPOCH fixes for a
# reproducible build.
set(KESTREL_PACKAGE_LICENSE "other" CACHE STRING "License short name in the package's copyright file")
set(KESTREL_PACKAGE_LICENSE_TEXT
    "Internal tool of the kestrel fleet; no licence to redistribute it is granted here."
    CACHE STRING "License text in the package's copyright file (one line)")
set(KESTREL_PACKAGE_VERSION ${PROJECT_VERSION})
set(kestrel_changelog changelog.gz)
if(CPACK_DEBIAN_PACKAGE_RELEASE)
  string(APPEND KESTREL_PACKAGE_VERSION "-${CPACK_DEBIAN_PACKAGE_RELEASE}")
  set(kestrel_changelog changelog.Debian.gz)
endif()
string(TIMESTAMP KESTREL_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(kestrel_doc ${PROJECT_BINARY_DIR}/package-doc)
configure_file(dist/debian/copyright.in ${kestrel_doc}/copyright @ONLY)
configure_file(dist/debian/changelog.in ${kestrel_doc}/changelog @ONLY)
find_program(KESTREL_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${kestrel_doc}/${kestrel_changelog}
  COMMAND ${KESTREL_GZIP} -9 -n -c ${kestrel_doc}/changelog > ${kestrel_doc}/${kestrel_changelog}
  DEPENDS ${kestrel_doc}/changelog
  COMMENT "Compressing the package changelog")
add_custom_target(package-doc ALL DEPENDS ${kestrel_doc}/${kestrel_changelog})
include(${PROJECT_SOURCE_DIR}/cmake/build_at_install.cmake)
kestrel_build_at_install(package-doc ${kestrel_doc}/${kestrel_changelog})
install(FILES ${kestrel_doc}/copyright ${kestrel_doc}/${kestrel_changelog}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# A ledger on a PostgreSQL server loads libpq when it is first used,
# which the dependency scan cannot see; a file ledger needs nothing more.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libpq5")
include(CPack)
