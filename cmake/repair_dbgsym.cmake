# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS).
# cpack's -dbgsym package lists absolute build paths in its md5sums, so dpkg
# and debsums could verify none of its files, and it carries no copyright.
# Each one is rebuilt with md5sums of its own paths and, as Debian's debug
# packages have, its doc directory as a link to the main package's (it
# depends on exactly that version).
find_program(SV_DPKG_DEB_TOOL dpkg-deb REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.ddeb$")
    continue()
  endif()
  set(root ${package}.repair)
  file(REMOVE_RECURSE ${root})
  execute_process(COMMAND ${SV_DPKG_DEB_TOOL} --raw-extract ${package} ${root}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${package}")
  endif()
  file(STRINGS ${root}/DEBIAN/control name REGEX "^Package: ")
  string(REGEX REPLACE "^Package: " "" name "${name}")
  string(REGEX REPLACE "-dbgsym$" "" main "${name}")
  file(MAKE_DIRECTORY ${root}/usr/share/doc)
  file(CREATE_LINK ${main} ${root}/usr/share/doc/${name} SYMBOLIC)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root} ${root}/usr/*)
  list(SORT files)
  set(sums "")
  foreach(f IN LISTS files)
    if(NOT IS_SYMLINK ${root}/${f})
      # Debug files are data, not programs.
      file(CHMOD ${root}/${f} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      file(MD5 ${root}/${f} sum)
      string(APPEND sums "${sum}  ${f}\n")
    endif()
  endforeach()
  file(WRITE ${root}/DEBIAN/md5sums "${sums}")
  file(CHMOD ${root}/DEBIAN/md5sums PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND ${SV_DPKG_DEB_TOOL} --root-owner-group --build ${root} ${package}
    OUTPUT_QUIET RESULT_VARIABLE status)
  file(REMOVE_RECURSE ${root})
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot rebuild ${package}")
  endif()
endforeach()
