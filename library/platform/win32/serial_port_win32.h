// What the Win32 serial backend offers beyond the portable interface: the
// OS handle behind a port, for tests that look at the line through Win32
// calls of their own, and GetLastError turned into a PortError.
#pragma once

#include <windows.h>

#include <string>

#include "serial_port.h"

namespace krm::platform::win32 {

// INVALID_HANDLE_VALUE for a port that is not one of this backend's.
HANDLE native_handle(SerialPort& port);

enum class Operation { Open, Configure, Read, Write };

// The kind for a GetLastError value met in an operation, and a sentence that
// names the port and what was being done.
PortError port_error(DWORD code, Operation operation, const std::string& port);

}  // namespace krm::platform::win32
