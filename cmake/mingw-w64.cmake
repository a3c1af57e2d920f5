# What both Windows toolchain files share (cmake/mingw-w64-x86_64.cmake,
# cmake/mingw-w64-i686.cmake): Debian's mingw-w64 for toolPrefix, and
# wineLoader, the Wine that runs the tests' programs.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${toolPrefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${toolPrefix}-g++-posix)
set(CMAKE_RC_COMPILER ${toolPrefix}-windres)

# Headers and libraries of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${toolPrefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests of the Windows build run their programs under Wine; Debian keeps
# its loaders off PATH.
find_program(GANDER_WINE NAMES ${wineLoader} PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH
             NO_DEFAULT_PATH)
if(GANDER_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GANDER_WINE})
endif()
