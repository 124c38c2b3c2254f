# `cpack -G DEB` from the build directory: one .deb holding the binary, the
# manual page and the shell completions, installed under /usr. Runtime
# dependencies come from dpkg-shlibdeps reading the binary, so they follow
# how it is linked (with the static runtime, libc alone).
set(KESTREL_PACKAGE_MAINTAINER "kestrel fleet maintainers <fleet@kestrel.invalid>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrel-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KESTREL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "delegate prompts and ledger work items to AI coding agents")
set(CPACK_PACKAGE_DESCRIPTION
    "kestrel-agent is the agent command of the kestrel fleet tool. It never talks to a model \
itself: for every request it plans one child process for an external agent CLI (Claude Code, \
Ollama, Google's agent CLI, the in-house kiln-agent loop), runs it under a deadline and reports \
what came back. It also works items of the fleet's shared SQLite ledger end to end.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A ledger on a PostgreSQL server loads libpq.so.5 when it is first used,
# which the dependency scan cannot see; a file ledger needs nothing more.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libpq5")
include(CPack)
