# The Windows package: one zip with the update DLL, its import library and a
# module-definition file (for linkers that want to make their own import
# library), the public header, libkrm4420 for test programs (krm4420.dll, its
# import library, krm4420.h, the Python package), the dialog utility, the command-line updater
# and a short README.
#   cmake --build build-win --target windows_package
# gives build-win/KRM4420_MCU_Update-<version>-win64.zip.
#
# Included at the end of the top-level CMakeLists.txt of a Windows build, when
# every program target is known.

set(_pkg_name KRM4420_MCU_Update-${PROJECT_VERSION}-win64)
set(_pkg_dir ${CMAKE_BINARY_DIR}/package/${_pkg_name})
set(_pkg_zip ${CMAKE_BINARY_DIR}/${_pkg_name}.zip)

set(_pkg_programs)
foreach(program KRM4420_MCU_Update_Utility krm4420-update)
  if(TARGET ${program})
    list(APPEND _pkg_programs ${program})
  endif()
endforeach()
set(_pkg_program_files)
foreach(program IN LISTS _pkg_programs)
  list(APPEND _pkg_program_files $<TARGET_FILE:${program}>)
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/windows_package_README.txt.in ${CMAKE_BINARY_DIR}/package/README.txt @ONLY)

add_custom_command(OUTPUT ${_pkg_zip}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_pkg_dir}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_dir}/include
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:KRM4420_MCU_Update> $<TARGET_LINKER_FILE:KRM4420_MCU_Update>
          ${_pkg_program_files} ${CMAKE_BINARY_DIR}/package/README.txt ${_pkg_dir}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/library/include/KRM4420_MCU_Update.h
          ${CMAKE_SOURCE_DIR}/library/include/krm4420.h ${_pkg_dir}/include
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:krm4420> $<TARGET_LINKER_FILE:krm4420> ${_pkg_dir}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_dir}/python/krm4420
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/python/krm4420/__init__.py ${_pkg_dir}/python/krm4420
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DDLL=$<TARGET_FILE:KRM4420_MCU_Update>
          -DOUT=${_pkg_dir}/KRM4420_MCU_Update.def -P ${CMAKE_CURRENT_LIST_DIR}/write_def.cmake
  COMMAND ${CMAKE_COMMAND} -E rm -f ${_pkg_zip}
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/package ${CMAKE_COMMAND} -E tar cf ${_pkg_zip} --format=zip
          ${_pkg_name}
  DEPENDS KRM4420_MCU_Update krm4420 ${_pkg_programs} ${CMAKE_SOURCE_DIR}/library/include/KRM4420_MCU_Update.h
          ${CMAKE_SOURCE_DIR}/library/include/krm4420.h ${CMAKE_SOURCE_DIR}/python/krm4420/__init__.py
          ${CMAKE_BINARY_DIR}/package/README.txt ${CMAKE_CURRENT_LIST_DIR}/write_def.cmake
  COMMENT "Packing ${_pkg_name}.zip"
  VERBATIM)
add_custom_target(windows_package DEPENDS ${_pkg_zip})
