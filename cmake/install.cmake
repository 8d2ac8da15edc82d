# What `cmake --install` puts under the prefix for hosts: the two libraries,
# the public headers, a pkg-config file and a CMake package. Hosts dlopen the
# libraries by file name, so each is a plain .so whose SONAME is that name:
# no versioned names or symlinks, which dlopen-by-name would never see.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SV_PACKAGE DovovadTraceConsume)
set(SV_DISTRIBUTION_NAME dovovad-trace-consume)  # the packages and the doc directory
set(SV_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${SV_PACKAGE})
set(SV_CORE_LIBRARY_FILE
    ${CMAKE_SHARED_LIBRARY_PREFIX}dovovad-core-trace-consume-buffer${CMAKE_SHARED_LIBRARY_SUFFIX})
set(SV_MODULE_LIBRARY_FILE
    ${CMAKE_SHARED_LIBRARY_PREFIX}dovovad-core-chromebook-trace-consume-buffer${CMAKE_SHARED_LIBRARY_SUFFIX})

# The headers a host compiles against, as a target of their own.
add_library(sv_public_headers INTERFACE)
target_sources(sv_public_headers INTERFACE FILE_SET HEADERS BASE_DIRS include FILES
  include/sv/buffer.h include/sv/export.h include/sv/id_map.h include/sv/log.h
  include/sv/sv.h include/sv/time.h)
set_target_properties(sv_public_headers PROPERTIES EXPORT_NAME headers)

# Linking (rather than dlopening) a library target brings its headers along;
# nothing about the libraries' own build changes.
target_link_libraries(sv_core_library INTERFACE sv_public_headers)
target_link_libraries(sv_module_library INTERFACE sv_public_headers)
set_target_properties(sv_core_library PROPERTIES EXPORT_NAME core)
set_target_properties(sv_module_library PROPERTIES EXPORT_NAME module)

install(TARGETS sv_core_library sv_module_library sv_public_headers
  EXPORT ${SV_PACKAGE}Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# CMake package: find_package(DovovadTraceConsume CONFIG). Every path in it is
# relative to the file's own location, so the installed tree can move.
install(EXPORT ${SV_PACKAGE}Targets
  NAMESPACE ${SV_PACKAGE}::
  DESTINATION ${SV_CMAKE_PACKAGE_DIR})
configure_package_config_file(cmake/${SV_PACKAGE}Config.cmake.in
  ${PROJECT_BINARY_DIR}/${SV_PACKAGE}Config.cmake
  INSTALL_DESTINATION ${SV_CMAKE_PACKAGE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/${SV_PACKAGE}ConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/${SV_PACKAGE}Config.cmake
  ${PROJECT_BINARY_DIR}/${SV_PACKAGE}ConfigVersion.cmake
  DESTINATION ${SV_CMAKE_PACKAGE_DIR})

# pkg-config: dovovad-trace-consume. Paths are relative to ${pcfiledir} for the
# same reason; libdir and the two file names are what a dlopen host needs.
set(SV_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
cmake_path(APPEND CMAKE_INSTALL_FULL_LIBDIR pkgconfig OUTPUT_VARIABLE sv_pkgconfig_full_dir)
file(RELATIVE_PATH SV_PC_TO_INCLUDEDIR
  ${sv_pkgconfig_full_dir} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
file(RELATIVE_PATH SV_PC_TO_LIBDIR
  ${sv_pkgconfig_full_dir} ${CMAKE_INSTALL_FULL_LIBDIR})
foreach(var SV_PC_TO_INCLUDEDIR SV_PC_TO_LIBDIR)
  string(REGEX REPLACE "/$" "" ${var} "${${var}}")
endforeach()
set(SV_PC_LIBS "")
foreach(lib ${CMAKE_DL_LIBS})
  string(APPEND SV_PC_LIBS " -l${lib}")
endforeach()
configure_file(cmake/dovovad-trace-consume.pc.in ${PROJECT_BINARY_DIR}/dovovad-trace-consume.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dovovad-trace-consume.pc DESTINATION ${SV_PKGCONFIG_DIR})

# Documents, where Debian keeps a package's: copyright, changelog and the
# pages that svtrace's help and man page cite, under the names they cite
# them by (docs/scale.md), next to the README.
set(SV_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${SV_DISTRIBUTION_NAME})
include(${PROJECT_SOURCE_DIR}/cmake/compress.cmake)
sv_gzip(sv_changelog_gz ${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz README.md DESTINATION ${SV_DOC_DIR})
install(FILES docs/diff.md docs/metrics.md docs/names.md docs/questions.md docs/report.md docs/scale.md docs/simulator.md
              docs/timeline.md docs/trace-format.md
        DESTINATION ${SV_DOC_DIR}/docs)
# The lintian warnings this layout draws on purpose, each with its reason.
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME ${SV_DISTRIBUTION_NAME})
