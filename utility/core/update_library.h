// What the utility needs of the update library: the thirteen calls it makes,
// behind an interface so that the dialog and the sequencer can run against a
// fake in tests and against the real exports in the programs.
#pragma once

#include <cstdint>

namespace krm::utility {

// Every call mirrors the library export of the same name (without the
// MCU_Update_ prefix) and returns its result code unchanged; 1 is success.
class UpdateLibrary {
public:
    virtual ~UpdateLibrary() = default;

    virtual void get_dll_version(std::int32_t* major, std::int32_t* minor) = 0;
    virtual std::int32_t connect() = 0;
    virtual void disconnect() = 0;
    virtual std::int32_t load_bin_file(const char* path, char* id, std::uint32_t capacity) = 0;

    virtual std::int32_t enter_update_mode_and_erase_flash() = 0;
    virtual std::int32_t start() = 0;
    virtual std::int32_t do_update() = 0;
    virtual std::int32_t is_update_finish(std::int32_t* percent) = 0;
    virtual std::int32_t check_start() = 0;
    virtual std::int32_t do_check() = 0;
    virtual std::int32_t is_check_finish(std::int32_t* percent) = 0;
    virtual std::int32_t finish() = 0;
    virtual std::int32_t reboot() = 0;

    // Beyond the exports: what a program that links the library's core can
    // also do. The dialog uses none of these.

    // Before a failed call is made again: lets the line fall quiet and
    // forgets every answer that came meanwhile, so that a late answer to the
    // failed request cannot complete the next one.
    virtual void discard_late_answers() {}
    // Between finish() and reboot(): reads the ID block back and compares it
    // with the image's. 1 equal, -23 differs, -25 unreadable, -21 no image;
    // -1 where the library offers no such check.
    virtual std::int32_t check_id_block() { return -1; }
};

}  // namespace krm::utility
