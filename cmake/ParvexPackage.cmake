# What a desktop installation carries besides the programs (parvex_program() installs those
# with their desktop entries and icons): the AppStream metainfo, the manual pages, the bash
# completion of parvex-db, the copyright and changelog; and the CPack settings that make a Debian
# package of everything `cmake --install` installs:
#
#   cmake --build build && (cd build && cpack -G DEB)     # build/parvex_1.0.0_amd64.deb
#
# The package takes the install rules as they stand (no list of files here), so whatever a
# layer installs - a front-end module under lib/parvex/, say - is in it. Its dependencies come
# from dpkg-shlibdeps on the installed binaries.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(PARVEX_PACKAGE_MAINTAINER "The parvex developers <parvex@example.org>"
    CACHE STRING "The Debian package's Maintainer: 'Name <address>'")
set(PARVEX_PACKAGE_VERSION ${PROJECT_VERSION})
set(PARVEX_DISPLAY_VERSION 1.00)
set(package_docdir ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})
set(resources ${PROJECT_SOURCE_DIR}/resources)
set(out ${CMAKE_BINARY_DIR}/package-files)
file(MAKE_DIRECTORY ${out})

find_program(PARVEX_GZIP gzip REQUIRED)

# ---- metainfo, completion, copyright ----
install(FILES ${resources}/metainfo/org.parvex.parvex1.metainfo.xml
              ${resources}/metainfo/org.parvex.parvex2.metainfo.xml
              ${resources}/metainfo/org.parvex.parvex_monitor.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${resources}/bash-completion/parvex-db
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${resources}/debian/copyright DESTINATION ${package_docdir})

# ---- manual pages (gzip -n: no time stamp, so the same build makes the same file) ----
set(gzipped)
function(_parvex_gzip source)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${out}/${name}.gz
                     COMMAND ${PARVEX_GZIP} -9nc ${source} > ${out}/${name}.gz
                     DEPENDS ${source} VERBATIM)
  set(gzipped ${gzipped} ${out}/${name}.gz PARENT_SCOPE)
endfunction()

# The desktop programs take no arguments: their pages share one text (resources/man/).
set(summary_parvex1 "the table opener of the shared parvex table")
set(summary_parvex2 "the record editor of the shared parvex table")
set(other_parvex1 parvex2)
set(other_parvex2 parvex1)
foreach(PROGRAM parvex1 parvex2)
  string(TOUPPER ${PROGRAM} PROGRAM_UPPER)
  set(SUMMARY ${summary_${PROGRAM}})
  set(OTHER ${other_${PROGRAM}})
  file(READ ${resources}/man/${PROGRAM}.description DESCRIPTION)
  configure_file(${resources}/man/program.1.in ${out}/${PROGRAM}.1 @ONLY)
  _parvex_gzip(${out}/${PROGRAM}.1)
endforeach()

# The tools' pages are written as pages (resources/man/TOOL.1.in): a synopsis a command, options,
# exit status, environment, files, examples. The build's own tests check them against the tools'
# help (cmake/tests/check_manual.sh), and the package test reads each at 80 columns.
foreach(tool parvex-db parvex-monitor)
  configure_file(${resources}/man/${tool}.1.in ${out}/${tool}.1 @ONLY)
  _parvex_gzip(${out}/${tool}.1)
endforeach()

configure_file(${resources}/debian/changelog.in ${out}/changelog @ONLY)
_parvex_gzip(${out}/changelog)

add_custom_target(parvex_package_files ALL DEPENDS ${gzipped})
install(FILES ${out}/parvex1.1.gz ${out}/parvex2.1.gz ${out}/parvex-db.1.gz ${out}/parvex-monitor.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${out}/changelog.gz DESTINATION ${package_docdir})

# ---- the Debian package ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PARVEX_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "${PARVEX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "record editor and table opener sharing one locked table")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PARVEX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the libraries the binaries link, not the plugin Qt loads to open a window
# on X: the package that holds it here (libqt6gui6 on Debian 12; later Qt packages move it into
# qt6-qpa-plugins, which libqt6gui6 only recommends) is a dependency of its own, so that an
# installation without recommended packages still shows its windows. bash-completion is what
# loads the completion of parvex-db.
find_program(PARVEX_DPKG_QUERY dpkg-query)
set(qt_x_plugin_package "")
if(PARVEX_DPKG_QUERY)
  execute_process(COMMAND ${PARVEX_DPKG_QUERY} -S "*/qt6/plugins/platforms/libqxcb.so"
                  OUTPUT_VARIABLE owner ERROR_QUIET RESULT_VARIABLE status)
  if(status EQUAL 0 AND owner MATCHES "^([a-z0-9][a-z0-9+.-]*)(:[a-z0-9]+)?: ")
    set(qt_x_plugin_package ${CMAKE_MATCH_1})
  endif()
endif()
if(qt_x_plugin_package)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS ${qt_x_plugin_package})
else()
  message(WARNING "No package holds Qt's X platform plugin (libqxcb.so): the Debian package's "
                  "Depends will not name it")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Two desktop programs that several people run at once, each on their own
workstation, sharing one table in one database file: parvex2, the record
editor, marks and commits records under pessimistic or optimistic page
locking, and reports the holder of a lock it is refused; parvex1, the
table opener, holds the table denying everyone else reading and writing it.
.
The database lives in a folder (SQLite storage with the engine's own
cross-process page locks and table holds) or on a PostgreSQL server. The
package also holds the administration tool parvex-db, the lock monitor
parvex-monitor, the desktop entries, icons, manual pages and the tool's bash
completion.")
set(CPACK_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
# Every directory the package makes is 0755, whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Without the ldconfig calls CPack adds for the front-end module (the script says why).
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_without_ldconfig.cmake)
include(CPack)
