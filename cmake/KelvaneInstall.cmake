# Installation, as a distribution lays it out (on by KELVANE_INSTALL):
#   Runtime              libKelvane.so.1, with the licence, the README and the
#                        changelog
#   Development          its headers under <includedir>/kelvane (a client
#                        writes #include <KorTomComponentId.h> and finds them
#                        through the package), the .so link, the CMake package
#                        Kelvane (target Kelvane::Kelvane, and FindMordane.cmake
#                        for the runtime it runs on), the pkg-config file
#                        kelvane.pc and the gdb pretty-printers
# and, when the stand-in runtime of platform/ is built (not with
# KELVANE_INSTALLED_RUNTIME), the stand-in on its own:
#   StandInRuntime       libMordane.so.1 and libKorHalvorn.so.1
#   StandInDevelopment   their headers under <includedir>/mordane, the .so
#                        links and the CMake package Mordane (targets
#                        Mordane::Mordane and Mordane::KorHalvorn)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The CMake package and kelvane.pc name their directories relative to the
# prefix, so that an installed tree can be found wherever it is put.
foreach(dir LIBDIR INCLUDEDIR DATADIR DATAROOTDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    message(FATAL_ERROR "CMAKE_INSTALL_${dir} is ${CMAKE_INSTALL_${dir}}: Kelvane installs "
      "only into directories relative to the prefix (for example lib/x86_64-linux-gnu)")
  endif()
endforeach()

set(KELVANE_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/Kelvane")
set(KELVANE_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/kelvane")
set(MORDANE_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/Mordane")
set(MORDANE_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/mordane")
# Whether this build has the stand-in runtime to install.
if(TARGET Mordane AND NOT KELVANE_INSTALLED_RUNTIME)
  set(KELVANE_STANDIN TRUE)
else()
  set(KELVANE_STANDIN FALSE)
endif()

# kelvane_install_code(<code> [COMPONENT <component> | ALL_COMPONENTS]): code
# run when installing, with @VAR@ replaced by this configuration's values and
# ${VAR} left for the install script.
function(kelvane_install_code code)
  string(CONFIGURE "${code}" code @ONLY)
  install(CODE "${code}" ${ARGN})
endfunction()

# What depends on where the tree goes is decided when it is installed, so
# that `cmake --install --prefix`, DESTDIR staging and each of CPack's
# packages get their own:
#   kelvane_prefix   the final prefix, normalised
#   kelvane_archive  true in the tree CPack stages for the .tar.gz, under a
#                    prefix of its own in the build tree: a relocatable tree
#   kelvane_debian   true in the trees CPack stages for the Debian packages
#                    (prefix /usr, DESTDIR in its DEB directory)
kelvane_install_code([[
  cmake_path(SET kelvane_prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "(.)/$" "\\1" kelvane_prefix "${kelvane_prefix}")
  set(kelvane_archive FALSE)
  if(CMAKE_INSTALL_PREFIX MATCHES "/_CPack_Packages/")
    set(kelvane_archive TRUE)
  endif()
  set(kelvane_debian FALSE)
  if("$ENV{DESTDIR}" MATCHES "/_CPack_Packages/[^/]+/DEB/")
    set(kelvane_debian TRUE)
  endif()
]] ALL_COMPONENTS)

# CMake before 3.23 does not read the exported file sets: the headers'
# directory is also a plain include directory of the installed targets, so
# that every CMake KelvaneConfig.cmake accepts finds the headers.
target_include_directories(Kelvane INTERFACE "$<INSTALL_INTERFACE:${KELVANE_INSTALL_INCLUDEDIR}>")
if(KELVANE_STANDIN)
  foreach(target Mordane KorHalvorn)
    target_include_directories(${target} INTERFACE "$<INSTALL_INTERFACE:${MORDANE_INSTALL_INCLUDEDIR}>")
  endforeach()
endif()

# An installed libKelvane and libKorHalvorn find the libraries they need
# beside them wherever the tree is, by the run path $ORIGIN: a host that links
# with --as-needed, and calls nothing of libKorHalvorn itself, depends on it
# only through libKelvane, and a host that opens libKelvane.so with dlopen
# also finds libMordane.so and libKorHalvorn.so. Under /usr (the Debian
# packages, or any install there) they carry none: the loader finds them in
# its own directories, and Debian forbids a run path there. Built against an
# installed runtime outside the loader's directories, libKelvane's run path
# also names the runtime's directory.
set(kelvane_rpath "$ORIGIN")
if(KELVANE_INSTALLED_RUNTIME)
  foreach(target Mordane::Mordane Mordane::KorHalvorn)
    get_target_property(location ${target} LOCATION)
    get_filename_component(directory "${location}" DIRECTORY)
    if(NOT directory IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES
       AND NOT directory IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES
       AND NOT directory IN_LIST kelvane_rpath)
      list(APPEND kelvane_rpath "${directory}")
    endif()
  endforeach()
endif()
set_target_properties(Kelvane PROPERTIES INSTALL_RPATH "${kelvane_rpath}")
install(TARGETS Kelvane EXPORT KelvaneTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    COMPONENT Runtime NAMELINK_COMPONENT Development
  FILE_SET HEADERS DESTINATION "${KELVANE_INSTALL_INCLUDEDIR}" COMPONENT Development)
kelvane_install_code([[
  if(kelvane_prefix STREQUAL "/usr")
    file(RPATH_REMOVE FILE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_LIBDIR@/$<TARGET_FILE_NAME:Kelvane>")
  endif()
]] COMPONENT Runtime)
if(KELVANE_STANDIN)
  set_target_properties(KorHalvorn PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS Mordane KorHalvorn EXPORT MordaneTargets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
      COMPONENT StandInRuntime NAMELINK_COMPONENT StandInDevelopment
    FILE_SET HEADERS DESTINATION "${MORDANE_INSTALL_INCLUDEDIR}" COMPONENT StandInDevelopment)
  kelvane_install_code([[
    if(kelvane_prefix STREQUAL "/usr")
      file(RPATH_REMOVE FILE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_LIBDIR@/$<TARGET_FILE_NAME:KorHalvorn>")
    endif()
  ]] COMPONENT StandInRuntime)

  # The stand-in's CMake package, which FindMordane.cmake finds first.
  install(EXPORT MordaneTargets
    NAMESPACE Mordane::
    DESTINATION "${MORDANE_INSTALL_CMAKEDIR}"
    COMPONENT StandInDevelopment)
  export(EXPORT MordaneTargets NAMESPACE Mordane::
    FILE "${PROJECT_BINARY_DIR}/MordaneTargets.cmake")
  configure_package_config_file(cmake/MordaneConfig.cmake.in
    "${PROJECT_BINARY_DIR}/MordaneConfig.cmake"
    INSTALL_DESTINATION "${MORDANE_INSTALL_CMAKEDIR}")
  write_basic_package_version_file("${PROJECT_BINARY_DIR}/MordaneConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion)
  install(FILES
    "${PROJECT_BINARY_DIR}/MordaneConfig.cmake"
    "${PROJECT_BINARY_DIR}/MordaneConfigVersion.cmake"
    DESTINATION "${MORDANE_INSTALL_CMAKEDIR}"
    COMPONENT StandInDevelopment)
endif()

install(EXPORT KelvaneTargets
  NAMESPACE Kelvane::
  DESTINATION "${KELVANE_INSTALL_CMAKEDIR}"
  COMPONENT Development)
# The build tree is a package too: CMAKE_PREFIX_PATH=<build directory> finds
# the KelvaneConfig.cmake below (and the stand-in's MordaneConfig.cmake),
# beside the targets exported for the build tree's libraries and headers.
export(EXPORT KelvaneTargets NAMESPACE Kelvane::
  FILE "${PROJECT_BINARY_DIR}/KelvaneTargets.cmake")

# How KelvaneConfig.cmake finds the runtime: the stand-in's package beside
# it (installed into the same prefix, or in the same build tree), or the
# installed runtime this build was made against, as it was found.
if(KELVANE_STANDIN)
  set(KELVANE_CONFIG_RUNTIME [[
# The stand-in runtime's package, installed beside this one or in the same
# build tree; elsewhere, the runtime FindMordane.cmake finds.
if(NOT Mordane_DIR)
  foreach(kelvane_dir "${CMAKE_CURRENT_LIST_DIR}/../Mordane" "${CMAKE_CURRENT_LIST_DIR}")
    if(EXISTS "${kelvane_dir}/MordaneConfig.cmake")
      get_filename_component(Mordane_DIR "${kelvane_dir}" ABSOLUTE)
      break()
    endif()
  endforeach()
endif()]])
elseif(Mordane_DIR AND EXISTS "${Mordane_DIR}/MordaneConfig.cmake")
  set(KELVANE_CONFIG_RUNTIME "# The runtime's package this build was made against.
if(NOT Mordane_DIR)
  set(Mordane_DIR \"${Mordane_DIR}\")
endif()")
else()
  set(KELVANE_CONFIG_RUNTIME "# The runtime's files this build was made against.")
  foreach(var MORDANE_INCLUDE_DIR KORHALVORN_INCLUDE_DIR MORDANE_LIBRARY KORHALVORN_LIBRARY)
    string(APPEND KELVANE_CONFIG_RUNTIME "
if(NOT ${var})
  set(${var} \"${${var}}\")
endif()")
  endforeach()
endif()
configure_package_config_file(cmake/KelvaneConfig.cmake.in
  "${PROJECT_BINARY_DIR}/KelvaneConfig.cmake"
  INSTALL_DESTINATION "${KELVANE_INSTALL_CMAKEDIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/KelvaneConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
configure_file(cmake/FindMordane.cmake "${PROJECT_BINARY_DIR}/FindMordane.cmake" COPYONLY)
install(FILES
  "${PROJECT_BINARY_DIR}/KelvaneConfig.cmake"
  "${PROJECT_BINARY_DIR}/KelvaneConfigVersion.cmake"
  cmake/FindMordane.cmake
  DESTINATION "${KELVANE_INSTALL_CMAKEDIR}"
  COMPONENT Development)

# kelvane.pc names the prefix it is installed under, normalised, so that
# pkg-config's paths are plain ones (and, under /usr, its system directories
# are filtered out as usual). The relocatable .tar.gz's names it relative to
# the file's own directory instead, which pkg-config cannot normalise.
file(RELATIVE_PATH KELVANE_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" KELVANE_PC_TO_PREFIX "${KELVANE_PC_TO_PREFIX}")
set(KELVANE_PC_PREFIX "@KELVANE_PC_PREFIX@")  # filled in when installing
# The runtime's flags: the stand-in's headers under the same prefix, or the
# installed runtime's directories as this build found them.
if(KELVANE_STANDIN)
  set(KELVANE_PC_RUNTIME_CFLAGS " -I\${includedir}/mordane")
  set(KELVANE_PC_RUNTIME_LIBS "")
else()
  set(KELVANE_PC_RUNTIME_CFLAGS "")
  set(KELVANE_PC_RUNTIME_LIBS "")
  foreach(target Mordane::Mordane Mordane::KorHalvorn)
    get_target_property(directories ${target} INTERFACE_INCLUDE_DIRECTORIES)
    foreach(directory IN LISTS directories)
      if(NOT KELVANE_PC_RUNTIME_CFLAGS MATCHES " -I${directory}( |$)")
        string(APPEND KELVANE_PC_RUNTIME_CFLAGS " -I${directory}")
      endif()
    endforeach()
    get_target_property(location ${target} LOCATION)
    get_filename_component(directory "${location}" DIRECTORY)
    if(NOT KELVANE_PC_RUNTIME_LIBS MATCHES " -L${directory}( |$)")
      string(APPEND KELVANE_PC_RUNTIME_LIBS " -L${directory}")
    endif()
  endforeach()
endif()
configure_file(cmake/kelvane.pc.in "${PROJECT_BINARY_DIR}/kelvane.pc.in" @ONLY)
kelvane_install_code([[
  if(kelvane_archive)
    set(KELVANE_PC_PREFIX "\${pcfiledir}/@KELVANE_PC_TO_PREFIX@")
  else()
    set(KELVANE_PC_PREFIX "${kelvane_prefix}")
  endif()
  configure_file("@PROJECT_BINARY_DIR@/kelvane.pc.in" "@PROJECT_BINARY_DIR@/kelvane.pc" @ONLY)
]] COMPONENT Development)
install(FILES "${PROJECT_BINARY_DIR}/kelvane.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
  COMPONENT Development)

# gdb loads a library's script from beside the library's real file, wherever
# the tree is (once its auto-load safe-path allows the directory), and from
# its own <datadir>/gdb/auto-load/<the library's directory>, where the system's
# gdb loads it without further settings. Under /usr the printers go to the
# second place (/usr/share/gdb/auto-load/usr/<libdir>/), anywhere else to the
# first, which stays right when the tree moves.
kelvane_install_code([[
  if(kelvane_prefix STREQUAL "/usr")
    set(kelvane_gdb_dir "/usr/@CMAKE_INSTALL_DATADIR@/gdb/auto-load/usr/@CMAKE_INSTALL_LIBDIR@")
  else()
    set(kelvane_gdb_dir "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_LIBDIR@")
  endif()
  file(INSTALL DESTINATION "${kelvane_gdb_dir}" TYPE FILE
    RENAME "@KELVANE_GDB_SCRIPT_NAME@" FILES "@KELVANE_GDB_PRINTERS@")
  # The commands, which the printers' script imports from its own directory.
  file(INSTALL DESTINATION "${kelvane_gdb_dir}" TYPE FILE FILES "@KELVANE_GDB_COMMANDS@")
]] COMPONENT Development)

install(FILES LICENSE README.md CHANGELOG.md
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/kelvane"
  COMPONENT Runtime)
