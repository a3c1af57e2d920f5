# Cross-builds the 64-bit Windows programs with Debian's mingw-w64 (package
# g++-mingw-w64-x86-64-posix); Wine's 64-bit loader (wine64) runs the tests.
# The POSIX-threads variant of the compiler, because std::thread and
# std::mutex need it; the win32 variant has neither.
#
#   cmake -G Ninja -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(toolPrefix x86_64-w64-mingw32)
set(wineLoader wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
