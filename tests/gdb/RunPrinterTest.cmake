# Runs check_printers.py in gdb against a program and passes when every check
# passed and no printer raised a Python exception. Prints "Skipped: <reason>"
# when gdb is missing, has no Python, or may not trace processes here.
#
#   cmake -DGDB=gdb -DPROGRAM=prog -DFACTS=file -DCHECK=check_printers.py
#         [-DPRINTERS=printers.py | -DSCRIPTS=auto-load-dir | -DSAFE=dir]
#         [-DDEBUG_DIR=dir] [-DLIBRARY_PATH=dir] [-DEXPECT=raw]
#         -P RunPrinterTest.cmake
#
#   PRINTERS      the printers to source; otherwise gdb must auto-load them
#   SCRIPTS       gdb's only auto-load scripts directory (and safe path)
#   SAFE          a directory gdb may auto-load from, such as the library's own
#                 for the script beside it
#   DEBUG_DIR     gdb's debug-file-directory, where it looks up .build-id/
#   LIBRARY_PATH  where the program's libraries are loaded from first
#   EXPECT=raw    the library's debug information is missing: the printers
#                 must say so and print raw values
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
set(safe "")
if(SCRIPTS)
  # Only this directory: gdb's own scripts stay out, so that what loads the
  # printers is the library's file name alone.
  list(APPEND options -iex "set auto-load scripts-directory ${SCRIPTS}")
  set(safe "${SCRIPTS}")
endif()
if(SAFE)
  # With SCRIPTS as well, both are safe: the script beside the library, which
  # gdb looks for first, and the scripts directory's.
  if(safe)
    string(APPEND safe ":")
  endif()
  string(APPEND safe "${SAFE}")
endif()
if(safe)
  list(APPEND options -iex "set auto-load safe-path ${safe}")
endif()
if(DEBUG_DIR)
  list(APPEND options -iex "set debug-file-directory ${DEBUG_DIR}")
endif()
if(LIBRARY_PATH)
  list(APPEND env "LD_LIBRARY_PATH=${LIBRARY_PATH}")
endif()
if(EXPECT)
  list(APPEND env "KELVANE_EXPECT=${EXPECT}")
endif()
file(REMOVE "${FACTS}")
# The broken rings of the scene must not hang gdb: the timeout fails the test.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env ${env} "${GDB}" ${options} -x "${CHECK}" "${PROGRAM}"
  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result TIMEOUT 120)
message("${output}")
if(output MATCHES "Python Exception")
  message(FATAL_ERROR "a printer raised a Python exception")
endif()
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
