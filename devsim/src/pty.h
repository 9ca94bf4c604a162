// A pseudo-terminal pair for the device: the master is the device's end of
// the line, the slave is the port that the library opens.
#pragma once

#include <string>

namespace krm::devsim {

struct Pty {
    int master = -1;     // non-blocking
    int own_slave = -1;  // kept open by the device, raw mode
    std::string slave_path;
};

// Opens a pty. The device keeps one slave descriptor of its own in raw mode,
// so that the pty lives while no library has it open, nothing is echoed or
// translated before the library sets the line up, and reading the master
// does not fail with EIO when the library disconnects. It takes no lock on
// it: the library locks the slave for itself. Throws std::system_error.
Pty open_pty();

void close_pty(Pty& pty);

}  // namespace krm::devsim
