# sonavel-capture on wine's loopback: exit status 1 with the library's reason on stderr, within
# the time limit, and no file left behind that would pass for a recording.
file(REMOVE ${OUT})
execute_process(COMMAND ${WINE} ${TOOL} --seconds 1 --out ${OUT}
  RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_VARIABLE output TIMEOUT 50)
if(NOT result EQUAL 1)
  message(FATAL_ERROR "exit status ${result}, expected 1\n${output}${errors}")
endif()
if(NOT errors MATCHES "SetLoopbackDevice\\([0-9]+\\) failed: kCaptureInitLoopbackFailed")
  message(FATAL_ERROR "no clear reason on stderr:\n${errors}")
endif()
if(EXISTS ${OUT})
  message(FATAL_ERROR "${OUT} was written although nothing was captured")
endif()
