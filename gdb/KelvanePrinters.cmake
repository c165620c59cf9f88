# The gdb pretty-printers and the name gdb looks for beside libKelvane.so's
# real file: <file>-gdb.py. Where the install puts them is decided in
# cmake/KelvaneInstall.cmake.
set(KELVANE_GDB_PRINTERS "${CMAKE_CURRENT_LIST_DIR}/kelvane_printers.py")
# The commands the printers' script imports from its own directory.
set(KELVANE_GDB_COMMANDS "${CMAKE_CURRENT_LIST_DIR}/kelvane_commands.py")
get_target_property(kelvane_version Kelvane VERSION)
set(KELVANE_GDB_SCRIPT_NAME
  "${CMAKE_SHARED_LIBRARY_PREFIX}Kelvane${CMAKE_SHARED_LIBRARY_SUFFIX}.${kelvane_version}-gdb.py")

# The diagnostics library is swapped in from its build tree as well
# (LD_LIBRARY_PATH=build/diagnostics/lib): there too its printers and
# commands lie beside its real file, where gdb looks for <file>-gdb.py (once
# the auto-load safe-path allows the directory). Installed, they go where
# cmake/KelvaneInstall.cmake puts the ordinary library's: beside the library
# outside /usr, in gdb's own auto-load directory under /usr.
if(KELVANE_DIAGNOSTICS)
  add_custom_target(kelvane_diagnostics_gdb_script ALL
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${KELVANE_GDB_PRINTERS}"
      "$<TARGET_FILE_DIR:Kelvane>/${KELVANE_GDB_SCRIPT_NAME}"
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${KELVANE_GDB_COMMANDS}"
      "$<TARGET_FILE_DIR:Kelvane>/kelvane_commands.py"
    DEPENDS Kelvane
    COMMENT "The diagnostics library's gdb script beside it")
endif()
