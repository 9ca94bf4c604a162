# ccache in front of the compilers, where the machine has it and the caller
# set no launcher of their own (-DCMAKE_CXX_COMPILER_LAUNCHER=... wins;
# -DKRM_CCACHE=OFF turns it off). The cache lies where ccache keeps it by
# default (~/.cache/ccache, or CCACHE_DIR), outside every tree, so that a new
# clone finds what an earlier one compiled: paths under the source tree are
# hashed relative to it (base_dir) and the working directory not at all
# (hash_dir off), since every clone of CI lies in a new random directory.
# A unity batch's generated source names its files by absolute path, so
# its direct-mode entry is the clone's own; the preprocessed text, whose
# paths ccache takes relative to base_dir, still finds an earlier clone's.
# Included by the top-level project and by the stand-alone fuzz build.
include_guard(GLOBAL)

option(KRM_CCACHE "Compile through ccache when it is installed" ON)
if(NOT KRM_CCACHE)
  return()
endif()
find_program(KRM_CCACHE_PROGRAM ccache)
if(NOT KRM_CCACHE_PROGRAM)
  return()
endif()

# base_dir is the top of the source tree: the build trees lie inside it.
get_filename_component(_krm_source_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(_krm_ccache ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${_krm_source_root} CCACHE_NOHASHDIR=true
    ${KRM_CCACHE_PROGRAM})
foreach(lang C CXX)
  if(NOT CMAKE_${lang}_COMPILER_LAUNCHER)
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${_krm_ccache})
  endif()
endforeach()
