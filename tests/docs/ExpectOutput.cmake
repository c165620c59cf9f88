# Runs PROGRAM and compares its standard output with the file EXPECTED: what
# the documentation says the program prints.
execute_process(COMMAND "${PROGRAM}" OUTPUT_VARIABLE output ERROR_VARIABLE errors
                RESULT_VARIABLE status)
file(READ "${EXPECTED}" expected)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${status}\n${output}${errors}")
endif()
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "${PROGRAM} printed\n${output}\nwhere the documentation says\n${expected}")
endif()
message(STATUS "${PROGRAM} printed what the documentation says")
