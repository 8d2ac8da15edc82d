# cmake -DGZIP=gzip -DINPUT=file -DOUTPUT=file.gz -P gzip_file.cmake
# Writes OUTPUT aside and renames it into place, so that a failed run leaves
# no partial file that the build would take as up to date.
execute_process(COMMAND ${GZIP} -9nc ${INPUT}
  OUTPUT_FILE ${OUTPUT}.partial
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.partial)
  message(FATAL_ERROR "gzip ${INPUT} failed: ${status}")
endif()
file(RENAME ${OUTPUT}.partial ${OUTPUT})
