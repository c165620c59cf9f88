# Packages of the installed tree, made by `cpack` (the release workflow's
# package step): one relocatable .tar.gz of everything, and Debian packages
# split by install component, as a distribution splits a shared library:
#   libkelvane1         component Runtime: libKelvane.so.1, stripped, the
#                       licence and the README; depends on a runtime: the
#                       stand-in's package, or any package that provides
#                       mordane-runtime1 (the platform's real runtime)
#   libkelvane1-dbgsym  component DebugSymbols: its debug information where
#                       gdb finds it by itself, by the library's build ID:
#                       /usr/lib/debug/.build-id/<xx>/<rest of the ID>.debug
#   libkelvane-dev      component Development: headers, the .so link, the
#                       CMake package, kelvane.pc and the gdb pretty-printers;
#                       depends on the exact libkelvane1 and on the runtime's
#                       development files (mordane-runtime-dev)
# and, when the stand-in runtime is built, its own three:
#   libmordane-standin1         component StandInRuntime: libMordane.so.1 and
#                               libKorHalvorn.so.1, stripped; provides
#                               mordane-runtime1
#   libmordane-standin1-dbgsym  component StandInDebugSymbols
#   libmordane-standin-dev      component StandInDevelopment: their headers,
#                               .so links and CMake package; provides
#                               mordane-runtime-dev
# Each stand-in package also conflicts with the virtual name it provides, so
# that it and a real runtime that provides the name are never installed
# together (they would install the same sonames). The .tar.gz keeps the
# libraries whole, debug information included.

set(CPACK_PACKAGE_NAME kelvane)
set(CPACK_PACKAGE_VENDOR "The Kelvane developers")
set(CPACK_PACKAGE_CONTACT "The Kelvane developers <kelvane@example.org>")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_COMPONENTS_ALL Runtime Development DebugSymbols)
if(KELVANE_STANDIN)
  list(APPEND CPACK_COMPONENTS_ALL StandInRuntime StandInDevelopment StandInDebugSymbols)
endif()
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/KelvaneCPack.cmake")
set(CPACK_KELVANE_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE kelvane)
# The names a runtime's packages provide, which the real platform's can too.
set(KELVANE_RUNTIME_VIRTUAL "mordane-runtime${PROJECT_VERSION_MAJOR}")
set(KELVANE_RUNTIME_DEV_VIRTUAL "mordane-runtime-dev")
set(KELVANE_STANDIN_PACKAGE "libmordane-standin${PROJECT_VERSION_MAJOR}")
set(KELVANE_STANDIN_DEV_PACKAGE "libmordane-standin-dev")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "libkelvane${PROJECT_VERSION_MAJOR}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "Session table of declared components with weak identifiers\n"
  "The shared library libKelvane, which runs on the platform's component\n"
  "runtime libMordane and session library libKorHalvorn: the stand-in's\n"
  "package ${KELVANE_STANDIN_PACKAGE}, or the platform's real runtime.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
  "${KELVANE_STANDIN_PACKAGE} (>= ${PROJECT_VERSION}) | ${KELVANE_RUNTIME_VIRTUAL}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkelvane-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "Session table of declared components: development files\n"
  "Headers under /usr/include/kelvane, the CMake package Kelvane, the\n"
  "pkg-config file kelvane.pc and gdb pretty-printers that gdb loads with\n"
  "the library.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${PROJECT_VERSION}), ${KELVANE_STANDIN_DEV_PACKAGE} (>= ${PROJECT_VERSION}) | ${KELVANE_RUNTIME_DEV_VIRTUAL}")
set(CPACK_DEBIAN_DEBUGSYMBOLS_PACKAGE_NAME "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}-dbgsym")
set(CPACK_DEBIAN_DEBUGSYMBOLS_PACKAGE_SECTION debug)
string(CONCAT CPACK_DEBIAN_DEBUGSYMBOLS_DESCRIPTION
  "debug symbols for ${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}\n"
  "The debug information of libKelvane, which gdb finds by the library's\n"
  "build ID.")
set(CPACK_DEBIAN_DEBUGSYMBOLS_PACKAGE_DEPENDS
  "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_STANDINRUNTIME_PACKAGE_NAME "${KELVANE_STANDIN_PACKAGE}")
set(CPACK_DEBIAN_STANDINRUNTIME_PACKAGE_SECTION libs)
string(CONCAT CPACK_DEBIAN_STANDINRUNTIME_DESCRIPTION
  "Stand-in component runtime and session library for Kelvane\n"
  "libMordane and libKorHalvorn as Kelvane's tree builds them, behind the\n"
  "runtime's contract, for hosts without the platform's real runtime. It\n"
  "provides ${KELVANE_RUNTIME_VIRTUAL}, as a real runtime's package can.")
set(CPACK_DEBIAN_STANDINRUNTIME_PACKAGE_PROVIDES "${KELVANE_RUNTIME_VIRTUAL}")
set(CPACK_DEBIAN_STANDINRUNTIME_PACKAGE_CONFLICTS "${KELVANE_RUNTIME_VIRTUAL}")
set(CPACK_DEBIAN_STANDINDEVELOPMENT_PACKAGE_NAME "${KELVANE_STANDIN_DEV_PACKAGE}")
set(CPACK_DEBIAN_STANDINDEVELOPMENT_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_DEBIAN_STANDINDEVELOPMENT_DESCRIPTION
  "Stand-in component runtime for Kelvane: development files\n"
  "Headers under /usr/include/mordane and the CMake package Mordane, with\n"
  "the targets Mordane::Mordane and Mordane::KorHalvorn.")
set(CPACK_DEBIAN_STANDINDEVELOPMENT_PACKAGE_DEPENDS
  "${KELVANE_STANDIN_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_STANDINDEVELOPMENT_PACKAGE_PROVIDES "${KELVANE_RUNTIME_DEV_VIRTUAL}")
set(CPACK_DEBIAN_STANDINDEVELOPMENT_PACKAGE_CONFLICTS "${KELVANE_RUNTIME_DEV_VIRTUAL}")
set(CPACK_DEBIAN_STANDINDEBUGSYMBOLS_PACKAGE_NAME "${KELVANE_STANDIN_PACKAGE}-dbgsym")
set(CPACK_DEBIAN_STANDINDEBUGSYMBOLS_PACKAGE_SECTION debug)
string(CONCAT CPACK_DEBIAN_STANDINDEBUGSYMBOLS_DESCRIPTION
  "debug symbols for ${KELVANE_STANDIN_PACKAGE}\n"
  "The debug information of the stand-in's libMordane and libKorHalvorn,\n"
  "which gdb finds by the libraries' build IDs.")
set(CPACK_DEBIAN_STANDINDEBUGSYMBOLS_PACKAGE_DEPENDS
  "${KELVANE_STANDIN_PACKAGE} (= ${PROJECT_VERSION})")

# Each runtime package's control files besides CPack's: the ldconfig trigger
# (the libraries are in the loader's directories: dpkg runs ldconfig once
# after installing or removing them) and the shlibs file, which tells
# packages built against a soname which package, from this version on,
# provides it (for the stand-in's, the same alternative as above). (CPack's
# own shlibs would also look at the debug package's files, which are shared
# objects without a soname.)
# kelvane_shlibs(<component> <libraries> <dependency>)
function(kelvane_shlibs component libraries dependency)
  string(TOUPPER ${component} upper)
  set(shlibs "")
  foreach(library IN LISTS libraries)
    get_target_property(soversion ${library} SOVERSION)
    string(APPEND shlibs "lib${library} ${soversion} ${dependency}\n")
  endforeach()
  file(WRITE "${PROJECT_BINARY_DIR}/debian/${component}/shlibs" "${shlibs}")
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/cmake/debian/triggers" "${PROJECT_BINARY_DIR}/debian/${component}/shlibs"
    PARENT_SCOPE)
endfunction()
kelvane_shlibs(Runtime Kelvane "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (>= ${PROJECT_VERSION})")
if(KELVANE_STANDIN)
  kelvane_shlibs(StandInRuntime "Mordane;KorHalvorn"
    "${KELVANE_STANDIN_PACKAGE} (>= ${PROJECT_VERSION}) | ${KELVANE_RUNTIME_VIRTUAL}")
endif()
# Where dpkg-shlibdeps and file are there, the runtime packages depend on the
# C and C++ libraries they need; elsewhere they are made without. It finds the
# runtime libKelvane needs in the build's library directory (or an installed
# runtime's), where no package claims it: the alternative above names it.
find_program(KELVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(KELVANE_FILE file)
if(KELVANE_DPKG_SHLIBDEPS AND KELVANE_FILE)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_STANDINRUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/lib")
  if(KELVANE_INSTALLED_RUNTIME)
    foreach(target Mordane::Mordane Mordane::KorHalvorn)
      get_target_property(location ${target} LOCATION)
      get_filename_component(directory "${location}" DIRECTORY)
      list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${directory}")
    endforeach()
  endif()
endif()

# Each Debian package's own files, in the Debian packages only:
# /usr/share/doc/<package>/copyright and changelog.gz (the changelog of a
# package without a Debian revision, compressed as Debian requires), and the
# stand-in runtime package's lintian overrides.
find_program(KELVANE_GZIP gzip REQUIRED)
string(TIMESTAMP KELVANE_DEBIAN_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(cmake/debian/changelog.in "${PROJECT_BINARY_DIR}/debian/changelog" @ONLY)
execute_process(COMMAND "${KELVANE_GZIP}" -9nc "${PROJECT_BINARY_DIR}/debian/changelog"
  OUTPUT_FILE "${PROJECT_BINARY_DIR}/debian/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
set(kelvane_doc_components Runtime Development)
if(KELVANE_STANDIN)
  list(APPEND kelvane_doc_components StandInRuntime StandInDevelopment)
endif()
foreach(component IN LISTS kelvane_doc_components)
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
# runtime packages' libraries are stripped, and each debug package holds what
# was taken out, named by build ID, with its documentation directory a link
# to its runtime package's. CPack stages each package in a directory of its
# own, so the debug package takes the information from the built libraries,
# which have the same build IDs as the installed ones.
# kelvane_debug_split(<runtime component> <debug component> <targets>)
function(kelvane_debug_split runtime debug targets)
  string(TOUPPER ${runtime} runtime_upper)
  string(TOUPPER ${debug} debug_upper)
  set(runtime_package "${CPACK_DEBIAN_${runtime_upper}_PACKAGE_NAME}")
  set(debug_package "${CPACK_DEBIAN_${debug_upper}_PACKAGE_NAME}")
  set(names "")
  set(files "")
  foreach(target IN LISTS targets)
    string(APPEND names " \"$<TARGET_FILE_NAME:${target}>\"")
    string(APPEND files " \"$<TARGET_FILE:${target}>\"")
  endforeach()
  kelvane_install_code([[
    if(kelvane_debian)
      foreach(library @names@)
        execute_process(COMMAND "@CMAKE_OBJCOPY@" --strip-unneeded --remove-section=.comment
          "$ENV{DESTDIR}${kelvane_prefix}/@CMAKE_INSTALL_LIBDIR@/${library}" COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endif()
  ]] COMPONENT ${runtime})
  kelvane_install_code([[
    if(kelvane_debian)
      foreach(library @files@)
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
      file(CREATE_LINK "@runtime_package@" "$ENV{DESTDIR}/usr/share/doc/@debug_package@" SYMBOLIC)
    endif()
  ]] COMPONENT ${debug})
endfunction()
kelvane_debug_split(Runtime DebugSymbols Kelvane)
if(KELVANE_STANDIN)
  kelvane_debug_split(StandInRuntime StandInDebugSymbols "Mordane;KorHalvorn")
  kelvane_install_code([[
    if(kelvane_debian)
      file(INSTALL DESTINATION "/usr/share/lintian/overrides" TYPE FILE
        RENAME "@KELVANE_STANDIN_PACKAGE@"
        FILES "@PROJECT_SOURCE_DIR@/cmake/debian/lintian-overrides")
    endif()
  ]] COMPONENT StandInRuntime)
endif()

# No package of a version that CHANGELOG.md does not record.
set(CPACK_KELVANE_CHANGELOG "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/KelvaneChangelogCheck.cmake")

include(CPack)
