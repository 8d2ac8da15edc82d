# cmake -DCOMMAND=EXE -DARGUMENT=ARG -DOUTPUT=FILE -P capture_output.cmake
# Writes the standard output of `EXE ARG` to FILE. FILE is replaced only when
# the command succeeds with some output, so a failed run leaves no truncated
# file behind that the build would take as up to date.
foreach(var COMMAND ARGUMENT OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "capture_output.cmake: ${var} is not set")
  endif()
endforeach()
set(partial "${OUTPUT}.partial")
execute_process(COMMAND "${COMMAND}" "${ARGUMENT}"
  OUTPUT_FILE "${partial}"
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${partial}")
  message(FATAL_ERROR "${COMMAND} ${ARGUMENT} failed (${status}): ${errors}")
endif()
file(SIZE "${partial}" size)
if(size EQUAL 0)
  file(REMOVE "${partial}")
  message(FATAL_ERROR "${COMMAND} ${ARGUMENT} printed nothing")
endif()
file(RENAME "${partial}" "${OUTPUT}")
