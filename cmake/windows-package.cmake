# The Windows packages: an NSIS installer with a Start-menu entry and an
# uninstaller, and a ZIP of the same files. Windows finds a program's DLLs
# beside it, so everything sits in one folder: the three programs, the DLLs
# they load (read from their imports, and from those of each DLL found) and
# the interface in frontend/, where the server looks first.
install(TARGETS wandrel wandrel-server wandrelctl RUNTIME DESTINATION .)
install(DIRECTORY frontend/ DESTINATION frontend PATTERN "*.map" EXCLUDE)

# An import found in none of WANDREL_WINDOWS_DLL_DIRS is the system's own
# (KERNEL32.dll, WS2_32.dll, ...).

install(CODE "
  set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
  set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
  set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND [[${WANDREL_OBJDUMP}]])
  file(GET_RUNTIME_DEPENDENCIES
    EXECUTABLES
      [[$<TARGET_FILE:wandrel>]] [[$<TARGET_FILE:wandrel-server>]] [[$<TARGET_FILE:wandrelctl>]]
    DIRECTORIES ${WANDREL_WINDOWS_DLL_DIRS}
    RESOLVED_DEPENDENCIES_VAR wandrel_dlls
    UNRESOLVED_DEPENDENCIES_VAR wandrel_system_dlls)
  file(INSTALL \${wandrel_dlls} DESTINATION \"\${CMAKE_INSTALL_PREFIX}\")
  # Debian's runtime DLLs carry their debug information: most of their size.
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(dll IN LISTS wandrel_dlls)
      get_filename_component(name \${dll} NAME)
      execute_process(COMMAND [[${CMAKE_STRIP}]] --strip-debug \"\${CMAKE_INSTALL_PREFIX}/\${name}\"
        COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()
")

set(CPACK_GENERATOR NSIS ZIP)
set(CPACK_PACKAGE_NAME wandrel)
set(CPACK_PACKAGE_VENDOR "Wandrel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Set the GPS position an iPhone reports, over USB")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY Wandrel)
set(CPACK_STRIP_FILES ON)

# A 64-bit installer: CPack's default stub is a 32-bit program, which neither
# 64-bit-only Windows nor this machine's wine runs.
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_PACKAGE_NAME Wandrel)
set(CPACK_NSIS_DISPLAY_NAME Wandrel)
set(CPACK_NSIS_IGNORE_LICENSE_PAGE ON)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
set(CPACK_NSIS_INSTALLED_ICON_NAME wandrel.exe)
# The Start menu's entry opens the window program.
set(CPACK_PACKAGE_EXECUTABLES wandrel Wandrel)
include(CPack)
