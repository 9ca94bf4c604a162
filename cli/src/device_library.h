// The library as the updater drives it: the sequencer's interface, plus what
// the updater learns about a failure beyond its result code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "serial_port.h"
#include "krm4420/session.h"
#include "update_library.h"

namespace krm::cli {

struct FailureFacts {
    bool known = false;
    krm::platform::PortError write;        // the last failed write to the port
    krm::platform::PortError read;         // the last failed read or hang-up the receiver met
    krm::platform::PortError connect;      // why the last connect failed
    std::int32_t last_command_result = 0;  // the last command's own result (a refusal's status byte)

    bool port_gone() const { return static_cast<bool>(write) || static_cast<bool>(read); }
};

class DeviceLibrary : public utility::UpdateLibrary {
public:
    // Nothing known (known == false) unless a library says more.
    virtual FailureFacts failure_facts() { return {}; }
    // Holds an image made from a converted file (Intel HEX, S-record)
    // instead of loading a file: the loader's codes, and its ID copied into
    // id as load_bin_file does.
    virtual std::int32_t load_image_bytes(const std::vector<std::uint8_t>& bytes, char* id, std::uint32_t capacity) {
        (void)bytes;
        (void)id;
        (void)capacity;
        return 0;
    }
    // The image held, for its checksum and comparisons: a view of the
    // library's own copy (an image can be as large as the flash, so it is
    // not copied), valid until the next load or disconnect; empty where the
    // library cannot show it.
    virtual std::span<const std::uint8_t> image_view() { return {}; }
    // The session behind the library, for reading the board; none for a
    // library that is not a session.
    virtual Session* session() { return nullptr; }
    // The status byte the last finish() read from the board (1: finished);
    // empty when it read none, or where the library cannot show it.
    virtual std::optional<std::uint8_t> finish_status() { return std::nullopt; }
};

}  // namespace krm::cli
