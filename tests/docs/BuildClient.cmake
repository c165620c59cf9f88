# Builds and runs a client of a cmake or sh block of the documentation (see
# CMakeLists.txt): CLIENT is FetchContent (the client fetches KELVANE_SOURCE),
# find_package (the client finds an install of KELVANE_BINARY, made here into
# BINARY/prefix) or pkg-config (SOURCE/recipe.sh, run against that install,
# with /opt/kelvane and Debian's library directory replaced by its own).
file(REMOVE_RECURSE "${BINARY}")
function(run what)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE output ERROR_VARIABLE output
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed:\n${output}")
  endif()
endfunction()

if(NOT CLIENT STREQUAL "FetchContent")
  run("installing ${KELVANE_BINARY}" "${CMAKE_COMMAND}" --install "${KELVANE_BINARY}"
      --prefix "${BINARY}/prefix")
endif()
if(CLIENT STREQUAL "pkg-config")
  file(GLOB_RECURSE pc RELATIVE "${BINARY}/prefix" "${BINARY}/prefix/*/kelvane.pc")
  if(NOT pc MATCHES "^(.+)/pkgconfig/kelvane.pc$")
    message(FATAL_ERROR "the install of ${KELVANE_BINARY} holds no kelvane.pc, or several: ${pc}")
  endif()
  set(libdir "${CMAKE_MATCH_1}")
  file(READ "${SOURCE}/recipe.sh" recipe)
  string(REPLACE "/opt/kelvane/lib/x86_64-linux-gnu" "${BINARY}/prefix/${libdir}" recipe "${recipe}")
  string(REPLACE "/opt/kelvane" "${BINARY}/prefix" recipe "${recipe}")
  file(WRITE "${BINARY}/recipe.sh" "set -e\n${recipe}")
  file(COPY "${SOURCE}/main.cpp" DESTINATION "${BINARY}")
  execute_process(COMMAND sh "${BINARY}/recipe.sh" WORKING_DIRECTORY "${BINARY}"
                  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the recipe failed:\n${recipe}\n${output}")
  endif()
  message(STATUS "the pkg-config recipe builds and runs")
  return()
endif()

set(arguments -S "${SOURCE}" -B "${BINARY}/build" -G Ninja "-DCMAKE_CXX_COMPILER=${COMPILER}"
              -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if(CLIENT STREQUAL "FetchContent")
  list(APPEND arguments "-DFETCHCONTENT_SOURCE_DIR_KELVANE=${KELVANE_SOURCE}")
else()
  list(APPEND arguments "-DCMAKE_PREFIX_PATH=${BINARY}/prefix")
endif()
run("configuring the client" "${CMAKE_COMMAND}" ${arguments})
run("building the client" "${CMAKE_COMMAND}" --build "${BINARY}/build")
run("running the client" "${BINARY}/build/my_host")
message(STATUS "the ${CLIENT} client builds and runs")
