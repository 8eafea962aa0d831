# The walls between the layers: each target exports exactly its own public headers, under the
# same include spellings the code uses everywhere ("shared/engine/engine.h",
# "platform/forms/runtime/front_end.h"), so a layer that includes a header of a layer it does not
# link fails to compile instead of quietly depending on it.
#
# parvex_public_headers(<target> HEADERS <header>... [INTERNAL <folder>...] [INTERNAL_FILES <file>...])
#
#   Links each header (a path relative to the repository root) into
#   ${CMAKE_BINARY_DIR}/include/<target>/<the same path> and makes that folder the target's PUBLIC
#   include directory (INTERFACE for an INTERFACE library): whatever links the target sees those
#   headers and nothing else of it. The target's own sources see them too.
#   INTERNAL and INTERNAL_FILES are passed on to parvex_internal_headers(), for the headers that
#   only the target's own sources may include.
#
# parvex_internal_headers(<target> [INTERNAL <folder>...] [INTERNAL_FILES <file>...])
#
#   The headers only the target's own sources see: every *.h directly in each INTERNAL folder and
#   each of INTERNAL_FILES (paths relative to the repository root) are linked into
#   ${CMAKE_BINARY_DIR}/include-internal/<target>/<the same path>, which becomes a PRIVATE include
#   directory. For libraries with headers of their own that others must not use, and for test
#   executables whose folder has helper headers.
#
# The links are symbolic links made at configure time (copies where the file system has no
# links), so an edited header is seen at once; a header added to a folder or to a list is seen
# at the next configure, which a build runs by itself when a CMakeLists.txt changed. Each call
# first empties the target's folder, so a header taken off a list stops being reachable.
#
# To put a target behind its wall, replace
#     target_include_directories(<target> PUBLIC ${PROJECT_SOURCE_DIR})
# by
#     parvex_public_headers(<target> HEADERS <the headers that other layers include>
#                           INTERNAL <the target's own folders>)
# and link with PRIVATE whatever the target's public headers do not need: a PRIVATE dependency of a
# static library is still linked into the programs, but its headers stay behind it.
include_guard(GLOBAL)

function(_parvex_link_headers target root)
  file(REMOVE_RECURSE ${root})
  foreach(header IN LISTS ARGN)
    if(IS_ABSOLUTE ${header})
      message(FATAL_ERROR "${target}: give ${header} relative to the repository root")
    endif()
    set(source ${PROJECT_SOURCE_DIR}/${header})
    if(NOT EXISTS ${source} OR IS_DIRECTORY ${source})
      message(FATAL_ERROR "${target}: no header ${header} in ${PROJECT_SOURCE_DIR}")
    endif()
    get_filename_component(folder ${root}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${source} ${root}/${header} COPY_ON_ERROR SYMBOLIC)
  endforeach()
endfunction()

function(parvex_internal_headers target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "INTERNAL;INTERNAL_FILES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "parvex_internal_headers(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set(headers ${arg_INTERNAL_FILES})
  foreach(folder IN LISTS arg_INTERNAL)
    file(GLOB found CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
         ${PROJECT_SOURCE_DIR}/${folder}/*.h)
    list(APPEND headers ${found})
  endforeach()
  set(root ${CMAKE_BINARY_DIR}/include-internal/${target})
  _parvex_link_headers(${target} ${root} ${headers})
  target_include_directories(${target} PRIVATE ${root})
endfunction()

function(parvex_public_headers target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "HEADERS;INTERNAL;INTERNAL_FILES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "parvex_public_headers(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_HEADERS)
    message(FATAL_ERROR "parvex_public_headers(${target}): no HEADERS")
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  _parvex_link_headers(${target} ${root} ${arg_HEADERS})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${root}>)
  else()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
  endif()
  if(arg_INTERNAL OR arg_INTERNAL_FILES)
    parvex_internal_headers(${target} INTERNAL ${arg_INTERNAL} INTERNAL_FILES ${arg_INTERNAL_FILES})
  endif()
endfunction()
