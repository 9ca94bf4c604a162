/*
 * Settles which names a connect tries and maps COM names to POSIX paths. An explicit name wins,
 * then the environment variable, then the default port; only the chosen name's length is checked
 * here.
 */
#include "port_names.h"

#include <cstdlib>

#include "environment.h"

namespace krm::port_names {
namespace {

constexpr char kDeviceNamespace[] = "\\\\.\\";

// False when nothing follows from, so a bare prefix does not count as a number.
bool is_digits(const std::string& s, std::size_t from) {
    return from < s.size() && s.find_first_not_of("0123456789", from) == std::string::npos;
}

}  // namespace

std::optional<Names> names_to_open(const char* port, platform::PortError& error) {
    std::string name = port != nullptr ? port : "";
    if (name.empty()) name = configured_port();
    if (name.size() > kLongestName) {
        error = {platform::PortError::Kind::BadName, 0,
                 "the port name is " + std::to_string(name.size()) + " characters long; at most " +
                     std::to_string(kLongestName) + " can be opened"};
        return std::nullopt;
    }
    return Names{name, kDeviceNamespace + name};
}

std::string configured_port() {
    const auto variable = platform::environment_variable(kPortVariable);
    if (variable && !variable->empty()) return *variable;
    return "COM" + std::to_string(kDefaultPortNumber);
}

std::string posix_path(const std::string& name) {
    std::string s = name;
    // sizeof counts the terminating NUL, so one is taken off to erase just the four prefix
    // characters.
    if (s.rfind(kDeviceNamespace, 0) == 0) s.erase(0, sizeof kDeviceNamespace - 1);
    // The match is case-sensitive: "com3" is returned unchanged as a path, while "COM3" becomes
    // /dev/ttyS2.
    if (s.size() > 3 && s.compare(0, 3, "COM") == 0 && is_digits(s, 3)) {
        // More digits than any port number has cannot name a port; checked
        // before the conversion so that it cannot overflow.
        if (s.size() > 6) return {};
        const unsigned long n = std::strtoul(s.c_str() + 3, nullptr, 10);
        if (n >= 1 && n <= 256) return "/dev/ttyS" + std::to_string(n - 1);
        return {};
    }
    return s;
}

}  // namespace krm::port_names
