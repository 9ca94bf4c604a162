// What the Win32 serial backend offers beyond the portable interface: the
// OS handle behind a port, for tests that look at the line through Win32
// calls of their own.
#pragma once

#include <windows.h>

#include "serial_port.h"

namespace krm::platform::win32 {

// INVALID_HANDLE_VALUE for kNoPort.
HANDLE native_handle(PortHandle port);

}  // namespace krm::platform::win32
