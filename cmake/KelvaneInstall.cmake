# Installation, as a distribution lays it out (on by KELVANE_INSTALL): the
# three shared libraries (component Runtime, with the licence, the README and
# the changelog), and for Development their headers under <includedir>/kelvane
# (a client writes #include <KorTomComponentId.h> and finds them through the
# package), the CMake package Kelvane with the exported targets
# Kelvane::Kelvane, Kelvane::Mordane and Kelvane::KorHalvorn, the pkg-config
# file kelvane.pc and the gdb pretty-printers.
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
foreach(target Kelvane Mordane KorHalvorn)
  target_include_directories(${target} INTERFACE
    "$<INSTALL_INTERFACE:${KELVANE_INSTALL_INCLUDEDIR}>")
endforeach()

# An installed libKelvane and libKorHalvorn find the libraries they need
# beside them wherever the tree is, by the run path $ORIGIN: a host that links
# with --as-needed, and calls nothing of libKorHalvorn itself, depends on it
# only through libKelvane, and a host that opens libKelvane.so with dlopen
# also finds libMordane.so and libKorHalvorn.so. Under /usr (the Debian
# packages, or any install there) they carry none: the loader finds them in
# its own directories, and Debian forbids a run path there.
set_target_properties(Kelvane KorHalvorn PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS Kelvane Mordane KorHalvorn EXPORT KelvaneTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    COMPONENT Runtime NAMELINK_COMPONENT Development
  FILE_SET HEADERS DESTINATION "${KELVANE_INSTALL_INCLUDEDIR}" COMPONENT Development)
kelvane_install_code([[
  if(kelvane_prefix STREQUAL "/usr")
    foreach(library "$<TARGET_FILE_NAME:Kelvane>" "$<TARGET_FILE_NAME:KorHalvorn>")
      file(RPATH_REMOVE FILE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_LIBDIR@/${library}")
    endforeach()
  endif()
]] COMPONENT Runtime)

install(EXPORT KelvaneTargets
  NAMESPACE Kelvane::
  DESTINATION "${KELVANE_INSTALL_CMAKEDIR}"
  COMPONENT Development)
# The build tree is a package too: CMAKE_PREFIX_PATH=<build directory> finds
# the KelvaneConfig.cmake below, beside the targets exported for the build
# tree's libraries and headers.
export(EXPORT KelvaneTargets NAMESPACE Kelvane::
  FILE "${PROJECT_BINARY_DIR}/KelvaneTargets.cmake")
configure_package_config_file(cmake/KelvaneConfig.cmake.in
  "${PROJECT_BINARY_DIR}/KelvaneConfig.cmake"
  INSTALL_DESTINATION "${KELVANE_INSTALL_CMAKEDIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/KelvaneConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/KelvaneConfig.cmake"
  "${PROJECT_BINARY_DIR}/KelvaneConfigVersion.cmake"
  DESTINATION "${KELVANE_INSTALL_CMAKEDIR}"
  COMPONENT Development)

# kelvane.pc names the prefix it is installed under, normalised, so that
# pkg-config's paths are plain ones (and, under /usr, its system directories
# are filtered out as usual). The relocatable .tar.gz's names it relative to
# the file's own directory instead, which pkg-config cannot normalise.
file(RELATIVE_PATH KELVANE_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" KELVANE_PC_TO_PREFIX "${KELVANE_PC_TO_PREFIX}")
set(KELVANE_PC_PREFIX "@KELVANE_PC_PREFIX@")  # filled in when installing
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
