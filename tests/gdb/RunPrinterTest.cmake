# Runs check_printers.py in gdb against a program and passes when every check
# passed. Prints "Skipped: <reason>" when gdb is missing, has no Python, or may
# not trace processes here.
#
#   cmake -DGDB=gdb -DPROGRAM=prog -DFACTS=file -DCHECK=check_printers.py
#         [-DPRINTERS=printers.py | -DSCRIPTS=auto-load-dir] -P RunPrinterTest.cmake
if(NOT GDB)
  message("Skipped: gdb is not installed")
  return()
endif()

set(env "KELVANE_FACTS=${FACTS}")
# No init files and no symbol downloads: only what the build made is read.
set(options -nx -batch -iex "set debuginfod enabled off")
if(PRINTERS)
  list(APPEND env "KELVANE_PRINTERS=${PRINTERS}")
endif()
if(SCRIPTS)
  # Only this directory: gdb's own scripts stay out, so that what loads the
  # printers is the library's file name alone.
  list(APPEND options -iex "set auto-load scripts-directory ${SCRIPTS}"
                      -iex "set auto-load safe-path ${SCRIPTS}")
endif()
file(REMOVE "${FACTS}")
# The broken rings of the scene must not hang gdb: the timeout fails the test.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env ${env} "${GDB}" ${options} -x "${CHECK}" "${PROGRAM}"
  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result TIMEOUT 120)
message("${output}")
if(output MATCHES "kelvane printers: all [0-9]+ checks passed")
  return()
endif()
if(output MATCHES "Python scripting is not supported")
  message("Skipped: this gdb has no Python")
  return()
endif()
if(output MATCHES "ptrace: Operation not permitted")
  message("Skipped: gdb may not trace processes here")
  return()
endif()
message(FATAL_ERROR "the gdb printer checks failed (gdb: ${result})")
