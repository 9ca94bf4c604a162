// What the dialog needs of the update library: the update's steps, through
// which it steps the library's sequencer, and the four calls around them
// (the version, connect, disconnect, load). Behind an interface so that the
// dialog can run against a fake in tests and against the real exports in
// the programs (ExportsSteps).
#pragma once

#include <cstdint>

#include "krm4420/sequencer.h"

namespace krm::utility {

// Every call mirrors the library export of the same name (without the
// MCU_Update_ prefix) and returns its result code unchanged; 1 is success.
class UpdateLibrary : public UpdateSteps {
public:
    virtual void get_dll_version(std::int32_t* major, std::int32_t* minor) = 0;
    virtual std::int32_t connect() = 0;
    virtual void disconnect() = 0;
    virtual std::int32_t load_bin_file(const char* path, char* id, std::uint32_t capacity) = 0;
};

}  // namespace krm::utility
