# The `docs` target's command: finds Doxygen when the target is built, not
# when the tree is configured, so that installing it later needs no new
# configuration; then renders the API reference with DOXYFILE.
find_program(KELVANE_DOXYGEN NAMES doxygen)
if(NOT KELVANE_DOXYGEN)
  message(FATAL_ERROR "docs: Doxygen is not installed (Debian: apt-get install doxygen)")
endif()
# Doxygen takes a failing input filter's empty output without a word: run the
# guides' filter first, and stop when it fails or changes a page's line count
# (Doxygen's warnings would then name wrong lines).
foreach(guide IN LISTS PAGES)
  execute_process(COMMAND awk -f "${PAGE_FILTER}" "${guide}" OUTPUT_VARIABLE filtered
                  RESULT_VARIABLE status)
  string(REGEX MATCHALL "\n" ends "${filtered}")
  list(LENGTH ends filtered_lines)
  file(READ "${guide}" original)
  string(REGEX MATCHALL "\n" ends "${original}")
  list(LENGTH ends original_lines)
  if(NOT status EQUAL 0 OR NOT filtered_lines EQUAL original_lines)
    message(FATAL_ERROR "docs: ${PAGE_FILTER} failed on ${guide} (status ${status}, "
                        "${filtered_lines} lines out of ${original_lines})")
  endif()
endforeach()
execute_process(COMMAND "${KELVANE_DOXYGEN}" "${DOXYFILE}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "docs: Doxygen failed (${status}); its warnings are above")
endif()
message(STATUS "docs: ${OUTPUT}")
