# CPack: a Debian package (when dpkg-deb is present) and a relocatable .tar.gz
# of everything `cmake --install` puts under the prefix.
#   cpack --preset release        or   cd BUILD && cpack
set(SV_PACKAGE_MAINTAINER "dovovad trace tooling <trace-tooling@dovovad.invalid>"
    CACHE STRING "Maintainer named in the packages")

set(CPACK_PACKAGE_NAME ${SV_DISTRIBUTION_NAME})
set(CPACK_PACKAGE_VENDOR dovovad)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${SV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "trace libraries of the dovovad streaming system and the svtrace host")
set(CPACK_PACKAGE_DESCRIPTION
    "Two shared libraries with a C ABI that a trace host loads with dlopen to read\n\
binary traces of the dovovad media-streaming system, their public headers,\n\
pkg-config and CMake package files, and svtrace, a command-line host that\n\
dumps, summarises, exports and converts traces through them.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${CPACK_PACKAGE_NAME})

find_program(SV_DPKG_DEB dpkg-deb)
if(SV_DPKG_DEB)
  set(CPACK_GENERATOR DEB TGZ)
else()
  set(CPACK_GENERATOR TGZ)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SV_PACKAGE_MAINTAINER}")
# The completion works only with the bash-completion framework loaded.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
# The libraries go to the linker's default path: ldconfig runs once per dpkg
# run through the trigger (cpack adds its own ldconfig calls to postinst and
# postrm for the same reason; they are harmless next to it).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Binaries ship stripped; their debug symbols go to a -dbgsym package
# (.ddeb, /usr/lib/debug/.build-id/...) that gdb finds by build id, and a
# debug link names the file. The release build has -g for this.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/repair_dbgsym.cmake)
# The tarball is stripped at install time; the Debian package must see the
# debug symbols to split them off, so only the tarball strips.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_per_generator.cmake)
# svtrace opens libcurl when a ClickHouse load first connects, rather than
# linking it (tools/CMakeLists.txt), so dpkg-shlibdeps cannot see it: it is
# named here (7.61 for the *_TIME_T timings read after a timeout).
set(SV_DEBIAN_DLOPEN_DEPENDS "libcurl4 (>= 7.61)")
find_program(SV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(SV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # cpack adds what dpkg-shlibdeps finds after these.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${SV_DEBIAN_DLOPEN_DEPENDS}")
else()
  # What the libraries and svtrace need at least (libstdc++ of g++ 12;
  # SQLite 3.38 for the column of an SQL error).
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6 (>= 2.34), libgcc-s1, libstdc++6 (>= 12), libsqlite3-0 (>= 3.38), ${SV_DEBIAN_DLOPEN_DEPENDS}")
endif()

include(CPack)
