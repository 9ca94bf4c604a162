// The library as the updater drives it: the sequencer's interface, plus what
// the updater learns about a failure beyond its result code.
#pragma once

#include <cstdint>

#include "serial_port.h"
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
};

}  // namespace krm::cli
