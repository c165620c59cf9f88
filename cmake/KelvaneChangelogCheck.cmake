# Refuses a release whose CHANGELOG.md does not describe it: the version must
# have a dated section, "## [X.Y.Z] - YYYY-MM-DD", and a link reference,
# "[X.Y.Z]: <url>". CPack runs this before it makes any package (see
# KelvanePackaging.cmake); the tests run it with
#   cmake -DCHANGELOG=<file> -DVERSION=<X.Y.Z> -P KelvaneChangelogCheck.cmake
if(DEFINED CPACK_KELVANE_CHANGELOG)
  set(CHANGELOG "${CPACK_KELVANE_CHANGELOG}")
  set(VERSION "${CPACK_PACKAGE_VERSION}")
endif()

file(STRINGS "${CHANGELOG}" lines)
string(REPLACE "." "\\." version "${VERSION}")
set(missing "")
if(NOT lines MATCHES "(^|;)## \\[${version}\\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9](;|$)")
  list(APPEND missing "a section \"## [${VERSION}] - YYYY-MM-DD\"")
endif()
if(NOT lines MATCHES "(^|;)\\[${version}\\]: [^ ;]+(;|$)")
  list(APPEND missing "a link reference \"[${VERSION}]: <url>\"")
endif()
if(missing)
  list(JOIN missing " and " missing)
  # The reason on one line of its own, which an error message would wrap.
  message(NOTICE "${CHANGELOG} lacks ${missing}: version ${VERSION} is not released "
    "until its changes are recorded there (move them from [Unreleased]).")
  message(FATAL_ERROR "no release of version ${VERSION}")
endif()
message(STATUS "${CHANGELOG} records version ${VERSION}")
