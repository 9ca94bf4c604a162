# krm_generate_export_list(OUT): export_list.h at OUT from library/exports.txt,
# the one list of the library's exports: an enum and their names for the
# programs and the tests.
function(krm_generate_export_list out)
  set(lib ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../library)
  file(STRINGS ${lib}/exports.txt exports)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lib}/exports.txt)
  set(KRM_EXPORT_ENUMERATORS "")
  set(KRM_EXPORT_NAME_ENTRIES "")
  list(LENGTH exports KRM_EXPORT_COUNT)
  foreach(name IN LISTS exports)
    string(REGEX REPLACE "^MCU_Update_" "" enumerator "${name}")
    string(APPEND KRM_EXPORT_ENUMERATORS "    ${enumerator},\n")
    string(APPEND KRM_EXPORT_NAME_ENTRIES "    \"${name}\",\n")
  endforeach()
  configure_file(${lib}/export_list.h.in ${out} @ONLY)
endfunction()
