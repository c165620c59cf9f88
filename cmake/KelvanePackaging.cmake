# Packages of the installed tree, made by `cpack` (the release workflow's
# package step): one .tar.gz of everything, and Debian packages split by
# install component, as a distribution splits a shared library:
#   libkelvane1      component Runtime: the shared libraries and their
#                    sonames, the licence and the README
#   libkelvane-dev   component Development: headers, the .so links, the CMake
#                    package, kelvane.pc and the gdb pretty-printers; depends
#                    on the exact libkelvane1

set(CPACK_PACKAGE_NAME kelvane)
set(CPACK_PACKAGE_VENDOR "The Kelvane developers")
set(CPACK_PACKAGE_CONTACT "The Kelvane developers <kelvane@example.org>")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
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
  "libkelvane${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
# Where Debian's tools are there (dpkg-shlibdeps and file), the runtime
# package declares its sonames (its shlibs file) and depends on the C and C++
# libraries it needs; elsewhere the packages are made without them.
find_program(KELVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(KELVANE_FILE file)
if(KELVANE_DPKG_SHLIBDEPS AND KELVANE_FILE)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
endif()

# No package of a version that CHANGELOG.md does not record.
set(CPACK_KELVANE_CHANGELOG "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/KelvaneChangelogCheck.cmake")

include(CPack)
