# GoogleTest for a MinGW-w64 cross build. Debian ships GoogleTest for the host
# only, plus its sources (package googletest, /usr/src/googletest); this
# builds those sources with the cross compiler and offers the targets that
# CMake's own FindGTest offers (GTest::gtest, GTest::gtest_main, GTest::gmock,
# GTest::gmock_main).
set(KRM_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")

if(NOT TARGET GTest::gtest)
  if(NOT EXISTS ${KRM_GTEST_SOURCE_DIR}/CMakeLists.txt)
    set(GTest_FOUND FALSE)
    if(GTest_FIND_REQUIRED)
      message(FATAL_ERROR "GoogleTest sources not found in ${KRM_GTEST_SOURCE_DIR} (Debian package googletest)")
    endif()
    return()
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # SYSTEM: to the tests, GoogleTest's headers are system headers, so the
  # project's warnings do not fire inside them.
  add_subdirectory(${KRM_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})  # recent GoogleTest defines them itself
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()

set(GTest_FOUND TRUE)
set(GTEST_FOUND TRUE)
