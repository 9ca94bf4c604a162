# The flags of a fuzzing build (clang only). Everything the fuzz targets run
# must carry libFuzzer's coverage instrumentation, or the fuzzer is blind
# inside it: the top-level project applies KRM_FUZZ_COMPILE_FLAGS to the whole
# tree before the libraries are made, the stand-alone fuzz/ build to its own
# copies of them. Only a fuzz target links libFuzzer itself
# (KRM_FUZZ_TARGET_LINK_FLAGS).
# Included by the top-level project and by the stand-alone fuzz build.
include_guard(GLOBAL)

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The fuzz targets need clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
endif()

# KRM_FUZZ_COVERAGE builds the same targets for source coverage instead (no
# sanitizers), to replay a corpus through them: scripts/fuzz --coverage.
option(KRM_FUZZ_COVERAGE "Build for source coverage instead of with sanitizers" OFF)
if(KRM_FUZZ_COVERAGE)
  set(KRM_FUZZ_COMPILE_FLAGS -fsanitize=fuzzer-no-link -fprofile-instr-generate -fcoverage-mapping -g -O1)
  set(KRM_FUZZ_LINK_FLAGS -fprofile-instr-generate)
else()
  # -O1, as the sanitizer builds: a short run finds as much, and the build
  # takes less.
  set(KRM_FUZZ_COMPILE_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer -g -O1)
  set(KRM_FUZZ_LINK_FLAGS -fsanitize=address,undefined)
endif()
set(KRM_FUZZ_TARGET_LINK_FLAGS -fsanitize=fuzzer ${KRM_FUZZ_LINK_FLAGS})
