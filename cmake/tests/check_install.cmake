# cmake -DBUILD_DIR=... -DPREFIX=... -DCOMPONENT=... -DNAME=... -DICON=... -DDESKTOP=...
#       -P check_install.cmake
# Installs one program's component into a fresh prefix and checks that the executable, its
# desktop entry and its icons (every size) land where a desktop looks for them.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component ${COMPONENT}
                        --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${out}${err}")
endif()
set(missing "")
foreach(path bin/${NAME} share/applications/${DESKTOP}
             share/icons/hicolor/32x32/apps/${ICON}.xpm
             share/icons/hicolor/16x16/apps/${ICON}.xpm
             share/icons/hicolor/scalable/apps/${ICON}.svg
             share/icons/hicolor/48x48/apps/${ICON}.png
             share/icons/hicolor/256x256/apps/${ICON}.png)
  if(NOT EXISTS ${PREFIX}/${path})
    list(APPEND missing ${path})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "not installed: ${missing}\n${out}")
endif()
execute_process(COMMAND ${PREFIX}/bin/${NAME} RESULT_VARIABLE run)
if(NOT run EQUAL 0)
  message(FATAL_ERROR "the installed bin/${NAME} does not run: ${run}")
endif()
file(REMOVE_RECURSE ${PREFIX})
