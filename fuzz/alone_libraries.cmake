# The stand-alone fuzz build's copies of the project's static libraries, from
# the same sources with the fuzzing instrumentation, compiled once for all
# targets. The top-level project makes the real ones (library/CMakeLists.txt);
# these carry only what the fuzz targets link.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/device_secrets.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/export_list.cmake)
krm_generate_export_list(${CMAKE_CURRENT_BINARY_DIR}/generated)
add_compile_options(${KRM_FUZZ_COMPILE_FLAGS} -Wall -Wextra -Wpedantic)
add_link_options(${KRM_FUZZ_LINK_FLAGS})

add_library(krm_frame STATIC ${KRM_LIB}/src/frame_codec.cpp)
target_include_directories(krm_frame PUBLIC ${KRM_LIB}/src)

add_library(krm_sequencer STATIC ${KRM_LIB}/src/error.cpp ${KRM_LIB}/src/update/sequencer.cpp)
target_include_directories(krm_sequencer PUBLIC ${KRM_LIB}/include ${CMAKE_CURRENT_BINARY_DIR}/generated)

add_library(krm_core STATIC
  ${KRM_LIB}/src/link/serial_link.cpp ${KRM_LIB}/src/device/commands.cpp
  ${KRM_LIB}/src/device/transaction_error.cpp ${KRM_LIB}/src/device_secrets.cpp
  ${KRM_LIB}/src/update/update_passes.cpp ${KRM_LIB}/src/update/session_steps.cpp
  ${KRM_LIB}/src/update/job_events.cpp ${KRM_LIB}/src/update/read_before.cpp ${KRM_LIB}/src/update/job.cpp
  ${KRM_LIB}/src/lab/board_questions.cpp ${KRM_LIB}/src/lab/read_flash.cpp ${KRM_LIB}/src/lab/comparison.cpp
  ${KRM_LIB}/src/session.cpp ${KRM_LIB}/src/port_names.cpp
  ${KRM_LIB}/src/image/firmware_image.cpp ${KRM_LIB}/src/image/image.cpp ${KRM_LIB}/src/image/image_formats.cpp
  ${KRM_LIB}/src/image/image_input.cpp ${KRM_LIB}/src/image/sha256.cpp
  ${KRM_LIB}/src/ports/port_list.cpp ${KRM_LIB}/src/ports/resolve_ports.cpp ${KRM_LIB}/src/ports/port_list_linux.cpp
  ${KRM_LIB}/src/text/device_text.cpp ${KRM_LIB}/src/trace/trace_secrets.cpp ${KRM_LIB}/src/trace/trace_writer.cpp
  ${KRM_LIB}/src/files/atomic_file_writer.cpp ${KRM_LIB}/src/files/backup_file.cpp ${KRM_LIB}/src/files/run_files.cpp
  ${KRM_LIB}/platform/posix/serial_port_posix.cpp ${KRM_LIB}/platform/posix/port_error_posix.cpp
  ${KRM_LIB}/platform/posix/file_posix.cpp ${KRM_LIB}/platform/posix/file_system_posix.cpp
  ${KRM_LIB}/platform/posix/environment_posix.cpp ${KRM_LIB}/platform/posix/secret_file_posix.cpp
  ${KRM_LIB}/platform/linux/low_latency_linux.cpp ${KRM_LIB}/platform/linux/latency_timer_linux.cpp)
target_include_directories(krm_core PUBLIC ${KRM_LIB}/src ${KRM_LIB}/src/link ${KRM_LIB}/src/device
                                           ${KRM_LIB}/src/update ${KRM_LIB}/platform ${KRM_LIB}/include
                                           ${KRM_LIB}/platform/posix ${KRM_LIB}/platform/linux
                                           ${KRM_LIB}/src/image ${KRM_LIB}/src/ports ${KRM_LIB}/src/text
                                           ${KRM_LIB}/src/trace
                                           ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(krm_core PUBLIC krm_frame krm_sequencer Threads::Threads)
target_compile_definitions(krm_core PRIVATE
  KRM4420_UNLOCK_KEY_HEX="${KRM4420_UNLOCK_KEY}"
  KRM4420_FINISH_PATTERN_HEX="${KRM4420_FINISH_PATTERN}"
  KRM4420_SIMULATED_UNLOCK_KEY_HEX="${KRM4420_SIMULATED_UNLOCK_KEY}"
  KRM4420_MCU_UPDATE_BUILDING)

add_library(krm_memory_port STATIC ${KRM_LIB}/platform/memory/memory_port.cpp)
target_include_directories(krm_memory_port PUBLIC ${KRM_LIB}/platform/memory)
target_link_libraries(krm_memory_port PUBLIC krm_core)
