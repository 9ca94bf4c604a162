// UTF-8 and UTF-16, the two encodings the Windows backend meets: the
// library's strings are UTF-8, the OS's wide interfaces take UTF-16.
#pragma once

#include <string>

namespace krm::platform::win32 {

// Invalid input converts with U+FFFD in place of what cannot be converted.
std::wstring utf16(const std::string& text);
// length -1: up to the terminating NUL.
std::string utf8(const wchar_t* text, int length = -1);

}  // namespace krm::platform::win32
