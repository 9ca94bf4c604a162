// POSIX keeps one environment: getenv reads it, setenv writes it.
#include <cstdlib>

#include "environment.h"

namespace krm::platform {

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace krm::platform
