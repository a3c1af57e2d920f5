# Cross-builds the 32-bit Windows programs with Debian's mingw-w64 (package
# g++-mingw-w64-i686-posix); Wine's 32-bit loader (wine32:i386) runs the
# tests, in a prefix of 32-bit Windows only (WINEARCH=win32), as the
# programs meet it on a 32-bit system rather than under WoW64. The
# POSIX-threads variant, as for 64-bit.
#
#   cmake -G Ninja -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(toolPrefix i686-w64-mingw32)
set(wineLoader wine)
set(GANDER_WINE_ARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
