# cmake -DTARGET=... -DINCLUDES=<dir|dir...> -DSEES=<header|header...> -DWALLED=<header|...>
#       -P check_walls.cmake
# Checks one target's wall the way its compiler looks for a quoted include: each header of SEES
# must be found in one of the target's include directories (INCLUDES, its own and its
# dependencies'), and no header of WALLED may be.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" includes "${INCLUDES}")
string(REPLACE "|" ";" sees "${SEES}")
string(REPLACE "|" ";" walled "${WALLED}")
set(problems "")
foreach(header IN LISTS sees walled)
  set(found "")
  foreach(dir IN LISTS includes)
    if(EXISTS ${dir}/${header})
      set(found ${dir})
      break()
    endif()
  endforeach()
  if(header IN_LIST sees AND NOT found)
    string(APPEND problems "\n  cannot include ${header}, which it needs")
  elseif(header IN_LIST walled AND found)
    string(APPEND problems "\n  can include ${header} (in ${found}), which is behind a wall")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "${TARGET}:${problems}")
endif()
