# cmake -DREADELF=... -DPROGRAM=path -DNAME=target -DSUFFIX=suffix -P check_version_record.cmake
# Reads the version record with readelf, as anyone inspecting the binary would, and checks every
# entry exactly (a whole string, not a prefix of a longer one).
execute_process(COMMAND ${READELF} -p .parvex_version ${PROGRAM}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR err MATCHES "not exist|Warning")
  message(FATAL_ERROR "readelf could not read .parvex_version of ${PROGRAM}: ${err}")
endif()
set(expected
  "Language=en-US (US English)"
  "CharSet=Unicode (UTF-8)"
  "FileVersionNumber=1.0.0.0"
  "ProductVersionNumber=1.0.0.0"
  "ProductName=${NAME}"
  "InternalName=${NAME}"
  "OriginalFilename=${NAME}${SUFFIX}"
  "FileVersion=1.00"
  "ProductVersion=1.00")
set(missing "")
foreach(entry IN LISTS expected)
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" pattern "${entry}")
  if(NOT out MATCHES "\\][ ]+${pattern}\n")
    list(APPEND missing "${entry}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "${PROGRAM}: version record lacks: ${missing}\nreadelf said:\n${out}")
endif()
message(STATUS "${PROGRAM}: version record complete\n${out}")
