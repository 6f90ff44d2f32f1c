# 32-bit Windows with Debian's mingw-w64 cross compilers. The -posix variants: their thread model
# has std::thread, std::mutex and std::condition_variable, which the library uses.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake \
#         -DSONAVEL_WINDOWS_SYSROOT=<dir made by scripts/windows-sysroot.sh>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(SONAVEL_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${SONAVEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SONAVEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SONAVEL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${SONAVEL_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${SONAVEL_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# The cross libraries (libsamplerate, libsoxr, GoogleTest) live in a sysroot of their own.
set(SONAVEL_WINDOWS_SYSROOT "" CACHE PATH "Prefix holding the cross-built dependencies")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SONAVEL_WINDOWS_SYSROOT)
set(CMAKE_FIND_ROOT_PATH /usr/${SONAVEL_MINGW_TRIPLE})
if(SONAVEL_WINDOWS_SYSROOT)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${SONAVEL_WINDOWS_SYSROOT})
  # pkg-config must see the sysroot's .pc files only, never the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} ${SONAVEL_WINDOWS_SYSROOT}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under wine (tests, GoogleTest's discovery). The compiler's runtime
# DLLs (libstdc++, libgcc, winpthread) are found through WINEPATH, which scripts/windows-tests.sh
# sets.
find_program(SONAVEL_WINE wine)
if(SONAVEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SONAVEL_WINE})
endif()
