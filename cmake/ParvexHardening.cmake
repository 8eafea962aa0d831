# The hardening flags Debian builds its packages with, from dpkg-buildflags with every hardening
# feature on (DEB_BUILD_MAINT_OPTIONS=hardening=+all): _FORTIFY_SOURCE, the stack protector,
# format checks, RELRO and immediate binding (bindnow), and whatever else this dpkg adds for the
# architecture. Only the hardening: the optimisation and debug flags stay the build type's, and
# the file-prefix map is left out (it names the folder dpkg-buildflags ran in).
#
# On (PARVEX_HARDENING, the default) where dpkg-buildflags is found, in every build type that
# optimises: _FORTIFY_SOURCE needs optimisation (a Debug build would warn on every file), and
# the sanitizers bring checks of their own that fortified functions get in the way of.
# Included before any target is made, so that every target, the package's binaries among them,
# is built with them.
include_guard(GLOBAL)

option(PARVEX_HARDENING "Build with the hardening flags of dpkg-buildflags (Debian's packages)" ON)
find_program(PARVEX_DPKG_BUILDFLAGS dpkg-buildflags)

set(PARVEX_HARDENING_FLAGS "")
if(PARVEX_HARDENING AND PARVEX_DPKG_BUILDFLAGS AND NOT PARVEX_SANITIZE
   AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(compile_flags)
  set(link_flags)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${PARVEX_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(WARNING "dpkg-buildflags --get ${kind} failed: building without its hardening flags")
      set(compile_flags)
      set(link_flags)
      break()
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    foreach(flag IN LISTS flags)
      # The build type's own (-g, -O2) and the map of dpkg-buildflags's own folder stay out.
      if(flag MATCHES "^-(g|O[0-9sz]?|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
        continue()
      endif()
      if(kind STREQUAL "LDFLAGS")
        list(APPEND link_flags ${flag})
      else()
        list(APPEND compile_flags ${flag})
      endif()
    endforeach()
  endforeach()
  add_compile_options(${compile_flags})
  add_link_options(${link_flags})
  list(JOIN compile_flags " " shown_compile)
  list(JOIN link_flags " " shown_link)
  set(PARVEX_HARDENING_FLAGS "${shown_compile} ${shown_link}")
  message(STATUS "Hardening (dpkg-buildflags): ${PARVEX_HARDENING_FLAGS}")
endif()
