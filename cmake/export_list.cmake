# krm_generate_export_list(OUT_DIR): export_list.h in OUT_DIR, from the one
# list of the library's exports (library/exports.txt): an enum and their
# names for the programs and the tests. The export checks read the list too.
# Used by the library and by the stand-alone fuzz build.
include_guard(GLOBAL)

set(KRM_EXPORT_LIST_DIR ${CMAKE_CURRENT_LIST_DIR}/../library)

function(krm_generate_export_list out_dir)
  file(STRINGS ${KRM_EXPORT_LIST_DIR}/exports.txt exports)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KRM_EXPORT_LIST_DIR}/exports.txt)
  set(KRM_EXPORT_ENUMERATORS "")
  set(KRM_EXPORT_NAME_ENTRIES "")
  list(LENGTH exports KRM_EXPORT_COUNT)
  foreach(name IN LISTS exports)
    string(REGEX REPLACE "^MCU_Update_" "" enumerator "${name}")
    string(APPEND KRM_EXPORT_ENUMERATORS "    ${enumerator},\n")
    string(APPEND KRM_EXPORT_NAME_ENTRIES "    \"${name}\",\n")
  endforeach()
  configure_file(${KRM_EXPORT_LIST_DIR}/export_list.h.in ${out_dir}/export_list.h @ONLY)
endfunction()
