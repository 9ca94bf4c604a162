# Cross build for 64-bit Windows with MinGW-w64:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The posix thread model compilers: the plain x86_64-w64-mingw32-g++ uses the
# win32 model, whose libstdc++ has neither std::thread nor std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KRM_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KRM_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KRM_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KRM_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KRM_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs and the DLL carry the MinGW runtime (libgcc, libstdc++,
# winpthreads) inside them, so nothing but system DLLs has to travel with
# them. Nothing of the runtime is exported from the DLL: only the symbols
# marked for export are.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -Wl,--exclude-all-symbols")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs are Windows executables: list and run them through Wine.
# Its loader is not on PATH in Debian's wine64 package.
find_program(KRM_WINE_LOADER NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KRM_WINE_LOADER)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KRM_WINE_LOADER})
endif()
# List the tests when ctest runs, not at build time: listing needs a Wine
# prefix, which the test script sets up.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# GoogleTest for the target, built from Debian's sources (see mingw/FindGTest.cmake).
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/mingw)
