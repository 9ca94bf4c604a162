// Which port a connect opens, and what a port name means on POSIX: the one
// place for the default port, the KRM4420_MCU_PORT variable and COMn names,
// shared by the library and the programs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "serial_port.h"

namespace krm::port_names {

inline constexpr char kPortVariable[] = "KRM4420_MCU_PORT";
inline constexpr int kDefaultPortNumber = 6;
// The connect formats its names into buffers of 260 characters: the
// device-namespace prefix "\\.\" and the terminating NUL leave 255.
inline constexpr std::size_t kLongestName = 255;

// The two names a connect tries, in order: the port itself, then the same
// port in the device namespace ("\\.\COM6").
struct Names {
    std::string first;
    std::string second;
};

// For a port named by the program (or nullptr/empty: the variable, else
// COM6). Nothing, with error set, for a name too long to open.
std::optional<Names> names_to_open(const char* port, platform::PortError& error);

// The port a connect without a name opens: the variable when set and not
// empty, else "COM6".
std::string configured_port();

// The path a port name stands for on POSIX: "COMn" and "\\.\COMn" (n from 1
// to 256) are /dev/ttyS<n-1>, other COM numbers stand for no port (empty),
// "\\.\NAME" is NAME, anything else is a path as it is.
std::string posix_path(const std::string& name);

}  // namespace krm::port_names
