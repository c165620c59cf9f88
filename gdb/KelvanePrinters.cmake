# The gdb pretty-printers and the name gdb looks for beside libKelvane.so's
# real file: <file>-gdb.py. Where the install puts them is decided in
# cmake/KelvaneInstall.cmake.
set(KELVANE_GDB_PRINTERS "${CMAKE_CURRENT_LIST_DIR}/kelvane_printers.py")
# The commands the printers' script imports from its own directory.
set(KELVANE_GDB_COMMANDS "${CMAKE_CURRENT_LIST_DIR}/kelvane_commands.py")
get_target_property(kelvane_version Kelvane VERSION)
set(KELVANE_GDB_SCRIPT_NAME
  "${CMAKE_SHARED_LIBRARY_PREFIX}Kelvane${CMAKE_SHARED_LIBRARY_SUFFIX}.${kelvane_version}-gdb.py")
