# Runs the demo with bad arguments (DEMO, ARGUMENTS separated by '|') and
# passes when it exits with status 2 after one line of error on stderr and
# nothing on stdout.
string(REPLACE "|" ";" arguments "${ARGUMENTS}")
execute_process(COMMAND "${DEMO}" ${arguments}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "\n" newlines "${err}")
list(LENGTH newlines lines)
if(NOT status EQUAL 2 OR NOT lines EQUAL 1 OR NOT out STREQUAL "" OR NOT err MATCHES "^kelvane-demo: ")
  message(FATAL_ERROR "kelvane-demo ${arguments}: status ${status}, stdout '${out}', stderr '${err}'")
endif()
