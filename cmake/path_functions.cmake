# krm_path_function(TARGET FUNCTION PATH): gives TARGET a function
#   const char* FUNCTION();
# that returns PATH (generator expressions allowed), compiled from a small
# generated file of its own. A path in a compile line differs from clone to
# clone; kept out of the large files, the compiler cache serves them to
# every new clone and only this file is compiled again.
function(krm_path_function target function path)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_${function}.cpp)
  file(GENERATE OUTPUT ${source}
    CONTENT "// Made by CMake (krm_path_function).\nconst char* ${function}() { return \"${path}\"; }\n")
  target_sources(${target} PRIVATE ${source})
  # Compiled on its own in a unity build too: in a batch it would take the
  # large files with it into every clone's compile.
  set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
