# 64-bit Windows programs from Linux, with Debian's mingw-w64 compilers (the
# posix flavour: std::thread and the libraries' pthreads need it).
# WANDREL_WINDOWS_DEPS names the folder scripts/windows/build-deps.sh
# installed the libraries into.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(WANDREL_WINDOWS_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${WANDREL_WINDOWS_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WANDREL_WINDOWS_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${WANDREL_WINDOWS_HOST}-windres)

if(NOT WANDREL_WINDOWS_DEPS AND DEFINED ENV{WANDREL_WINDOWS_DEPS})
  set(WANDREL_WINDOWS_DEPS $ENV{WANDREL_WINDOWS_DEPS})
endif()
# try_compile projects read this file again and need the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WANDREL_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${WANDREL_WINDOWS_HOST} ${WANDREL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host's pkg-config, reading only the Windows libraries' files.
if(WANDREL_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} ${WANDREL_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# Asio and Beast objects hold more sections than the default object format
# allows; at -O0 even big objects overflow their string table, so debug
# builds are optimized a little.
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_C_FLAGS_DEBUG_INIT "-Og -g")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g")
