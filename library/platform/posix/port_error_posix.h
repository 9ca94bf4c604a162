// errno turned into a PortError, in one place, for every operation of the
// POSIX backend.
#pragma once

#include <string>

#include "serial_port.h"

namespace krm::platform::posix {

enum class Operation { Open, Configure, Read, Write };

// The kind for an errno value met in an operation, and a sentence that names
// the port and what was being done: "/dev/ttyUSB0: permission denied".
PortError port_error(int code, Operation operation, const std::string& port);

}  // namespace krm::platform::posix
