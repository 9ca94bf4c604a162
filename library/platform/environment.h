// The process's environment variables as the operating system holds them
// now. A host program that links the library may set a variable after it
// started (SetEnvironmentVariableW on Windows); the C runtime's copy that
// getenv reads on Windows never hears of it, so the library asks the OS.
#pragma once

#include <optional>
#include <string>

namespace krm::platform {

// The variable's value, UTF-8 on Windows (converted from the UTF-16 the OS
// keeps); nothing when it is not set. A variable set to the empty string is
// set.
std::optional<std::string> environment_variable(const char* name);

}  // namespace krm::platform
