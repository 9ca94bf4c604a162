# libkrm4420: the handle-based C API for test programs, a second shared
# library beside the fourteen exports (libkrm4420.so.1, krm4420.dll). It
# exports the krm_ functions of include/krm4420.h and nothing else.
add_library(krm4420 SHARED src/capi/krm4420_capi.cpp)
target_include_directories(krm4420 PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(krm4420 PRIVATE krm_core krm_version)
target_compile_definitions(krm4420 PRIVATE KRM4420_BUILDING)
set_target_properties(krm4420 PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}
  SOVERSION 1)
if(WIN32)
  set_target_properties(krm4420 PROPERTIES PREFIX "")
else()
  set(_krm_capi_map ${CMAKE_CURRENT_SOURCE_DIR}/src/capi/krm4420.map)
  target_link_options(krm4420 PRIVATE -Wl,--version-script=${_krm_capi_map} -Wl,--exclude-libs,ALL)
  set_property(TARGET krm4420 APPEND PROPERTY LINK_DEPENDS ${_krm_capi_map})
  if(NOT ((KRM_SANITIZE OR KRM_BUILD_FUZZ) AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(krm4420 PRIVATE -Wl,--no-undefined)
  endif()
endif()

install(TARGETS krm4420 EXPORT krm4420Targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT capi
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT capi NAMELINK_COMPONENT capidev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT capidev)
install(FILES include/krm4420.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT capidev)

# What a program that links libkrm4420 needs besides the header:
#   find_package(krm4420 1.0 REQUIRED)  target_link_libraries(app PRIVATE krm4420::krm4420)
# or pkg-config --cflags --libs krm4420.
include(CMakePackageConfigHelpers)
set(_krm_capi_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/krm4420)
install(EXPORT krm4420Targets NAMESPACE krm4420:: DESTINATION ${_krm_capi_cmake_dir} COMPONENT capidev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/krm4420Config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/krm4420Config.cmake INSTALL_DESTINATION ${_krm_capi_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/krm4420ConfigVersion.cmake
  VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/krm4420Config.cmake ${CMAKE_CURRENT_BINARY_DIR}/krm4420ConfigVersion.cmake
  DESTINATION ${_krm_capi_cmake_dir} COMPONENT capidev)
if(NOT WIN32)
  set(_krm_capi_pc_template ${CMAKE_CURRENT_BINARY_DIR}/krm4420.pc.in)
  set(_krm_capi_pc ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/krm4420.pc)
  # KRM_PC_LIBDIR and KRM_PC_INCLUDEDIR come from install_dev_files.cmake.
  set(KRM_PC_PREFIX "@KRM_PC_PREFIX@")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/krm4420.pc.in ${_krm_capi_pc_template} @ONLY)
  install(CODE "
    set(KRM_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${_krm_capi_pc_template}\" \"${_krm_capi_pc}\" @ONLY)
  " COMPONENT capidev)
  install(FILES ${_krm_capi_pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT capidev)
endif()

# The Python package: pure Python, beside the system's other modules on
# Linux (python3-krm4420), in a python\ folder on Windows.
if(WIN32)
  set(_krm_python_dir python)
else()
  set(_krm_python_dir lib/python3/dist-packages)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/krm4420 DESTINATION ${_krm_python_dir} COMPONENT python
  FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
