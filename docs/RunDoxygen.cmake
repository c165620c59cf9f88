# The `docs` target's command: finds Doxygen when the target is built, not
# when the tree is configured, so that installing it later needs no new
# configuration; then renders the API reference with DOXYFILE.
find_program(KELVANE_DOXYGEN NAMES doxygen)
if(NOT KELVANE_DOXYGEN)
  message(FATAL_ERROR "docs: Doxygen is not installed (Debian: apt-get install doxygen)")
endif()
execute_process(COMMAND "${KELVANE_DOXYGEN}" "${DOXYFILE}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "docs: Doxygen failed (${status}); its warnings are above")
endif()
message(STATUS "docs: ${OUTPUT}")
