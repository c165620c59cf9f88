# FindMordane: the platform's component runtime libMordane and the host's
# session library libKorHalvorn, which Kelvane runs on, as the imported
# targets
#   Mordane::Mordane     the runtime, with its headers (KorBaseUnknown.h, ...)
#   Mordane::KorHalvorn  the session library (KorSession.h); brings the runtime
#
# Found, in this order:
#   1. through the runtime's own CMake package (MordaneConfig.cmake, as the
#      stand-in's packages install it), unless the paths below are given;
#      CMAKE_PREFIX_PATH, Mordane_ROOT or Mordane_DIR lead to it;
#   2. by paths, for a runtime without one (the platform's real runtime):
#        MORDANE_INCLUDE_DIR     the directory of KorBaseUnknown.h
#        KORHALVORN_INCLUDE_DIR  the directory of KorSession.h (searched in
#                                MORDANE_INCLUDE_DIR first)
#        MORDANE_LIBRARY         libMordane.so
#        KORHALVORN_LIBRARY      libKorHalvorn.so
#      each searched for under Mordane_ROOT, CMAKE_PREFIX_PATH and the
#      system's directories (headers also in an include/mordane directory)
#      when not given.
# Sets Mordane_FOUND; with a package, Mordane_VERSION.

if(NOT MORDANE_INCLUDE_DIR AND NOT MORDANE_LIBRARY AND NOT KORHALVORN_LIBRARY)
  find_package(Mordane ${Mordane_FIND_VERSION} CONFIG QUIET)
  if(Mordane_FOUND AND TARGET Mordane::Mordane AND TARGET Mordane::KorHalvorn)
    include(FindPackageHandleStandardArgs)
    find_package_handle_standard_args(Mordane CONFIG_MODE)
    return()
  endif()
  set(Mordane_FOUND FALSE)
endif()

find_path(MORDANE_INCLUDE_DIR KorBaseUnknown.h PATH_SUFFIXES mordane
  DOC "The directory of the runtime's headers (KorBaseUnknown.h)")
find_path(KORHALVORN_INCLUDE_DIR KorSession.h HINTS "${MORDANE_INCLUDE_DIR}" PATH_SUFFIXES mordane
  DOC "The directory of the session library's header (KorSession.h)")
find_library(MORDANE_LIBRARY NAMES Mordane DOC "The runtime, libMordane.so")
find_library(KORHALVORN_LIBRARY NAMES KorHalvorn DOC "The session library, libKorHalvorn.so")

include(FindPackageHandleStandardArgs)
set(kelvane_reason "")
if(NOT CMAKE_VERSION VERSION_LESS 3.16)
  set(kelvane_reason REASON_FAILURE_MESSAGE
    "Kelvane runs on the platform's runtime, libMordane and libKorHalvorn. Point CMAKE_PREFIX_PATH or Mordane_ROOT at an installed runtime (the stand-in's packages: libmordane-standin-dev), or give MORDANE_INCLUDE_DIR, MORDANE_LIBRARY and KORHALVORN_LIBRARY (and KORHALVORN_INCLUDE_DIR when KorSession.h lies elsewhere).")
endif()
find_package_handle_standard_args(Mordane
  REQUIRED_VARS MORDANE_LIBRARY KORHALVORN_LIBRARY MORDANE_INCLUDE_DIR KORHALVORN_INCLUDE_DIR
  ${kelvane_reason})
mark_as_advanced(MORDANE_INCLUDE_DIR KORHALVORN_INCLUDE_DIR MORDANE_LIBRARY KORHALVORN_LIBRARY)

if(Mordane_FOUND)
  if(NOT TARGET Mordane::Mordane)
    add_library(Mordane::Mordane UNKNOWN IMPORTED)
    set_target_properties(Mordane::Mordane PROPERTIES
      IMPORTED_LOCATION "${MORDANE_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${MORDANE_INCLUDE_DIR}")
  endif()
  if(NOT TARGET Mordane::KorHalvorn)
    add_library(Mordane::KorHalvorn UNKNOWN IMPORTED)
    set_target_properties(Mordane::KorHalvorn PROPERTIES
      IMPORTED_LOCATION "${KORHALVORN_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${KORHALVORN_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES Mordane::Mordane)
  endif()
endif()
