# Read by cpack once for each package generator (CPACK_PROJECT_CONFIG_FILE).
# The Debian packages install under /usr, with Debian's library directory,
# which GNUInstallDirs chooses only in a configuration for /usr: from any
# other, they would put the libraries where Debian does not keep them.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_KELVANE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "the Debian packages need a build configured with "
    "CMAKE_INSTALL_PREFIX=/usr, as the release preset is; this one is for "
    "${CPACK_KELVANE_INSTALL_PREFIX} (its .tar.gz is made with: cpack -G TGZ)")
endif()
