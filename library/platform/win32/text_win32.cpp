/*
 * Converts text between UTF-8 and UTF-16 by calling the Windows converter twice, first for the
 * size and then for the characters; empty input or a failed size query gives an empty string.
 */
#include "text_win32.h"

#include <windows.h>

namespace krm::platform::win32 {

std::wstring utf16(const std::string& text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (size <= 0) return {};
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
    return out;
}

std::string utf8(const wchar_t* text, int length) {
    if (length == 0 || text == nullptr) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    // With length -1 the converter counts the terminating NUL: "COM3" gives 5 bytes, cut to 4
    // here.
    if (length < 0 && !out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

}  // namespace krm::platform::win32
