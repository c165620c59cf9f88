# The gdb pretty-printers, installed where gdb looks for a library's own
# scripts: <datadir>/gdb/auto-load/<the library's installed path>-gdb.py. A
# gdb installed under the same prefix loads them with libKelvane.so wherever
# auto-load is allowed; any other gdb can `source` that file.
include(GNUInstallDirs)

set(KELVANE_GDB_PRINTERS "${CMAKE_CURRENT_LIST_DIR}/kelvane_printers.py")
# The commands the printers' script imports from its own directory.
set(KELVANE_GDB_COMMANDS "${CMAKE_CURRENT_LIST_DIR}/kelvane_commands.py")
get_target_property(kelvane_version Kelvane VERSION)
# The name gdb derives from the library's real file (the one its links lead to).
set(KELVANE_GDB_SCRIPT_NAME
  "${CMAKE_SHARED_LIBRARY_PREFIX}Kelvane${CMAKE_SHARED_LIBRARY_SUFFIX}.${kelvane_version}-gdb.py")

# The prefix is read when installing, so that `cmake --install --prefix` and
# DESTDIR staging (as for Debian packages) name the library's final directory.
# CPack stages relocatable archives under a directory of its own, where the
# library will never be found: those name it as if installed under /.
install(CODE [[
  string(REGEX REPLACE "^.*/_CPack_Packages/.*$" "" kelvane_gdb_prefix "${CMAKE_INSTALL_PREFIX}")
]] COMPONENT Development)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(kelvane_gdb_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
  set(kelvane_gdb_libdir "\${kelvane_gdb_prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
install(FILES "${KELVANE_GDB_PRINTERS}"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/gdb/auto-load${kelvane_gdb_libdir}"
  RENAME "${KELVANE_GDB_SCRIPT_NAME}" COMPONENT Development)
install(FILES "${KELVANE_GDB_COMMANDS}"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/gdb/auto-load${kelvane_gdb_libdir}" COMPONENT Development)
