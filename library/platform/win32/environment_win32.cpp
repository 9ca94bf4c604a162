// Windows: the process environment block, through its UTF-16 interface. The
// C runtime's getenv reads a copy made at start-up (and by _putenv since),
// which a host program's SetEnvironmentVariableW never reaches.
#include <windows.h>

#include <vector>

#include "environment.h"
#include "text_win32.h"

namespace krm::platform {

std::optional<std::string> environment_variable(const char* name) {
    const std::wstring wide_name = win32::utf16(name);
    std::vector<wchar_t> value(256);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        // 0 is both "not set" and "set to the empty string"; the error tells.
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // Too small: n is the size needed, terminator included. The value can
        // grow between the two calls, hence the loop.
        if (n >= value.size()) {
            value.resize(n + 1);
            continue;
        }
        return win32::utf8(value.data(), static_cast<int>(n));
    }
}

}  // namespace krm::platform
