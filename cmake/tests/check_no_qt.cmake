# cmake -DREADELF=... -DPROGRAM=path -P check_no_qt.cmake
# The program must start without Qt: no library of Qt among what it needs (its dynamic section,
# as readelf reads it). parvex-db reaches the desktop monitor only by running it; parvex1 and
# parvex2 open the desktop front end's module only when the desktop runs.
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${PROGRAM} failed: ${err}")
endif()
if(out MATCHES "NEEDED[^\n]*libQt")
  message(FATAL_ERROR "${PROGRAM} links Qt:\n${out}")
endif()
if(NOT out MATCHES "NEEDED")
  message(FATAL_ERROR "readelf -d ${PROGRAM} lists no needed libraries at all:\n${out}")
endif()
