# Packages of the installed tree, made by `cpack` (the release workflow's
# package step): one relocatable .tar.gz of everything, and Debian packages
# split by install component, as a distribution splits a shared library:
#   libkelvane1         component Runtime: the shared libraries and their
#                       sonames, stripped, the licence and the README
#   libkelvane1-dbgsym  component DebugSymbols: their debug information where
#                       gdb finds it by itself, by the libraries' build IDs:
#                       /usr/lib/debug/.build-id/<xx>/<rest of the ID>.debug
#   libkelvane-dev      component Development: headers, the .so links, the
#                       CMake package, kelvane.pc and the gdb pretty-printers;
#                       depends on the exact libkelvane1
# The .tar.gz keeps the libraries whole, debug information included.

set(CPACK_PACKAGE_NAME kelvane)
set(CPACK_PACKAGE_VENDOR "The Kelvane developers")
set(CPACK_PACKAGE_CONTACT "The Kelvane developers <kelvane@example.org>")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_COMPONENTS_ALL Runtime Development DebugSymbols)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/KelvaneCPack.cmake")
set(CPACK_KELVANE_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE kelvane)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "libkelvane${PROJECT_VERSION_MAJOR}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "Session table of declared components with weak identifiers\n"
  "The shared library libKelvane, with the stand-in component runtime\n"
  "libMordane and the session library libKorHalvorn it runs on.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkelvane-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "Session table of declared components: development files\n"
  "Headers under /usr/include/kelvane, the CMake package Kelvane, the\n"
  "pkg-config file kelvane.pc and gdb pretty-printers that gdb loads with\n"
  "the library.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEBUGSYMBOLS_PACKAGE_NAME "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}-dbgsym")
set(CPACK_DEBIAN_DEBUGSYMBOLS_PACKAGE_SECTION debug)
string(CONCAT CPACK_DEBIAN_DEBUGSYMBOLS_DESCRIPTION
  "debug symbols for ${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}\n"
  "The debug information of libKelvane, libMordane and libKorHalvorn, which\n"
  "gdb finds by the libraries' build IDs.")
set(CPACK_DEBIAN_DEBUGSYMBOLS_PACKAGE_DEPENDS
  "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${PROJECT_VERSION})")
# The runtime package's control files besides CPack's: the ldconfig trigger
# (the libraries are in the loader's directories: dpkg runs ldconfig once
# after installing or removing them) and the shlibs file, which tells
# packages built against a soname which package, from this version on,
# provides it. (CPack's own shlibs would also look at the debug package's
# files, which are shared objects without a soname.)
set(shlibs "")
foreach(library Kelvane KorHalvorn Mordane)
  get_target_property(soversion ${library} SOVERSION)
  string(APPEND shlibs "lib${library} ${soversion} "
    "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (>= ${PROJECT_VERSION})\n")
endforeach()
file(WRITE "${PROJECT_BINARY_DIR}/debian/shlibs" "${shlibs}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/cmake/debian/triggers" "${PROJECT_BINARY_DIR}/debian/shlibs")
# Where dpkg-shlibdeps and file are there, the runtime package depends on the
# C and C++ libraries it needs; elsewhere it is made without.
find_program(KELVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(KELVANE_FILE file)
if(KELVANE_DPKG_SHLIBDEPS AND KELVANE_FILE)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
endif()

# Each Debian package's own files, in the Debian packages only:
# /usr/share/doc/<package>/copyright and changelog.gz (the changelog of a
# package without a Debian revision, compressed as Debian requires), and the
# runtime package's lintian overrides.
find_program(KELVANE_GZIP gzip REQUIRED)
string(TIMESTAMP KELVANE_DEBIAN_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(cmake/debian/changelog.in "${PROJECT_BINARY_DIR}/debian/changelog" @ONLY)
execute_process(COMMAND "${KELVANE_GZIP}" -9nc "${PROJECT_BINARY_DIR}/debian/changelog"
  OUTPUT_FILE "${PROJECT_BINARY_DIR}/debian/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
foreach(component Runtime Development)
  string(TOUPPER ${component} upper)
  set(package "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
  kelvane_install_code([[
    if(kelvane_debian)
      file(INSTALL DESTINATION "/usr/share/doc/@package@" TYPE FILE FILES
        "@PROJECT_SOURCE_DIR@/cmake/debian/copyright" "@PROJECT_BINARY_DIR@/debian/changelog.gz")
    endif()
  ]] COMPONENT ${component})
endforeach()
# The split of the debug information, as Debian's own packages have it: the
# runtime package's libraries are stripped, and the debug package holds what
# was taken out, named by build ID, with its documentation directory a link
# to the runtime package's. CPack stages each package in a directory of its
# own, so the debug package takes the information from the built libraries,
# which have the same build IDs as the installed ones.
kelvane_install_code([[
  if(kelvane_debian)
    foreach(library "$<TARGET_FILE_NAME:Kelvane>" "$<TARGET_FILE_NAME:Mordane>" "$<TARGET_FILE_NAME:KorHalvorn>")
      execute_process(COMMAND "@CMAKE_OBJCOPY@" --strip-unneeded --remove-section=.comment
        "$ENV{DESTDIR}${kelvane_prefix}/@CMAKE_INSTALL_LIBDIR@/${library}" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()
]] COMPONENT Runtime)
kelvane_install_code([[
  if(kelvane_debian)
    foreach(library "$<TARGET_FILE:Kelvane>" "$<TARGET_FILE:Mordane>" "$<TARGET_FILE:KorHalvorn>")
      execute_process(COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C "@CMAKE_READELF@" --notes "${library}"
        OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
      if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
        message(FATAL_ERROR "${library} has no build ID: gdb could not find its debug information")
      endif()
      set(debug "$ENV{DESTDIR}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
      get_filename_component(directory "${debug}" DIRECTORY)
      file(MAKE_DIRECTORY "${directory}")
      execute_process(COMMAND "@CMAKE_OBJCOPY@" --only-keep-debug "${library}" "${debug}"
        COMMAND_ERROR_IS_FATAL ANY)
      file(CHMOD "${debug}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endforeach()
    file(MAKE_DIRECTORY "$ENV{DESTDIR}/usr/share/doc")
    file(CREATE_LINK "@CPACK_DEBIAN_RUNTIME_PACKAGE_NAME@"
      "$ENV{DESTDIR}/usr/share/doc/@CPACK_DEBIAN_DEBUGSYMBOLS_PACKAGE_NAME@" SYMBOLIC)
  endif()
]] COMPONENT DebugSymbols)
kelvane_install_code([[
  if(kelvane_debian)
    file(INSTALL DESTINATION "/usr/share/lintian/overrides" TYPE FILE
      RENAME "@CPACK_DEBIAN_RUNTIME_PACKAGE_NAME@"
      FILES "@PROJECT_SOURCE_DIR@/cmake/debian/lintian-overrides")
  endif()
]] COMPONENT Runtime)

# No package of a version that CHANGELOG.md does not record.
set(CPACK_KELVANE_CHANGELOG "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/KelvaneChangelogCheck.cmake")

include(CPack)
