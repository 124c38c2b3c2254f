# Which package `cpack` makes here: a .deb on Debian (where dpkg-shlibdeps
# can name its dependencies), else a .tar.gz. Read by packaging.cmake and
# by the package test, which checks a .deb only.
find_program(KESTREL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(EXISTS /etc/debian_version AND KESTREL_DPKG_SHLIBDEPS)
  set(KESTREL_PACKAGE_GENERATOR DEB)
else()
  set(KESTREL_PACKAGE_GENERATOR TGZ)
endif()
