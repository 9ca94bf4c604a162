# What a program that links the update library needs besides the header:
#   find_package(KRM4420_MCU_Update 1.0 REQUIRED)
#   target_link_libraries(app PRIVATE KRM4420::MCU_Update)
# or pkg-config --cflags --libs krm4420-mcu-update.
# Included from library/CMakeLists.txt, after the library's install rule.
include(CMakePackageConfigHelpers)

set(_krm_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/KRM4420_MCU_Update)
install(EXPORT KRM4420_MCU_UpdateTargets NAMESPACE KRM4420:: DESTINATION ${_krm_cmake_dir} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/KRM4420_MCU_UpdateConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KRM4420_MCU_UpdateConfig.cmake
  INSTALL_DESTINATION ${_krm_cmake_dir})
# Compatible within one major version: the SONAME's number.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KRM4420_MCU_UpdateConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KRM4420_MCU_UpdateConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/KRM4420_MCU_UpdateConfigVersion.cmake
  DESTINATION ${_krm_cmake_dir} COMPONENT dev)

# pkg-config, where there is one to read it (not a Windows installation).
# Its prefix is the one installed to (cmake --install --prefix, or /usr for
# the packages), so the file is written at install time.
if(NOT WIN32)
  # Relative to ${prefix} where the directories are (as by default).
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(KRM_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(KRM_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  set(KRM_PC_PREFIX "@KRM_PC_PREFIX@")  # left for the install step
  set(_pc_template ${CMAKE_CURRENT_BINARY_DIR}/krm4420-mcu-update.pc.in)
  set(_pc ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/krm4420-mcu-update.pc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/krm4420-mcu-update.pc.in ${_pc_template} @ONLY)
  install(CODE "
    set(KRM_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${_pc_template}\" \"${_pc}\" @ONLY)
  " COMPONENT dev)
  install(FILES ${_pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endif()
