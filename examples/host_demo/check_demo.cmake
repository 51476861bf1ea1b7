# Runs the demo (DEMO, under EMULATOR when set) and fails unless it exits 0
# and its leak report line shows 0 live blocks. The demo's output is shown
# either way, so a failing run can be read in ctest's log.
execute_process(COMMAND ${EMULATOR} ${DEMO}
                RESULT_VARIABLE rc
                OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
message("${out}")
if(NOT err STREQUAL "")
  message("standard error:\n${err}")
endif()
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "host_demo exited with ${rc}")
endif()
if(NOT out MATCHES "\n  0 live block\\(s\\), 0 bytes; 0 bad free\\(s\\)")
  message(FATAL_ERROR "host_demo: the leak report shows live blocks or bad frees")
endif()
