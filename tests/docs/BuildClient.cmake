# Configures, builds and runs a client of a cmake block of the documentation
# (see CMakeLists.txt): CLIENT is FetchContent (the client fetches
# KELVANE_SOURCE) or find_package (the client finds an install of
# KELVANE_BINARY, made here into BINARY/prefix).
file(REMOVE_RECURSE "${BINARY}")
set(arguments -S "${SOURCE}" -B "${BINARY}/build" -G Ninja "-DCMAKE_CXX_COMPILER=${COMPILER}"
              -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if(CLIENT STREQUAL "FetchContent")
  list(APPEND arguments "-DFETCHCONTENT_SOURCE_DIR_KELVANE=${KELVANE_SOURCE}")
else()
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${KELVANE_BINARY}"
                          --prefix "${BINARY}/prefix"
                  OUTPUT_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "installing ${KELVANE_BINARY} failed")
  endif()
  list(APPEND arguments "-DCMAKE_PREFIX_PATH=${BINARY}/prefix")
endif()

function(run what)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE output ERROR_VARIABLE output
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed:\n${output}")
  endif()
endfunction()
run("configuring the client" "${CMAKE_COMMAND}" ${arguments})
run("building the client" "${CMAKE_COMMAND}" --build "${BINARY}/build")
run("running the client" "${BINARY}/build/my_host")
message(STATUS "the ${CLIENT} client builds and runs")
