// Firmware files by 8-bit (ANSI) and by UTF-16 path.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "file.h"

namespace {

// GetTempPathW ends the path with a backslash, so callers append a bare file name. Its return
// value leaves out the terminator, which keeps the string free of a trailing zero.
std::wstring temp_dir() {
    wchar_t buffer[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    return std::wstring(buffer, n);
}

class TempFile {
public:
    // Written in binary mode, so the bytes on disk are exactly those the tests later compare.
    TempFile(const std::wstring& name, const std::string& content) : path_(temp_dir() + name) {
        std::FILE* f = _wfopen(path_.c_str(), L"wb");
        if (f != nullptr) {
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
    }
    ~TempFile() { DeleteFileW(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::wstring& path() const { return path_; }

private:
    std::wstring path_;
};

// Takes over the handle and closes it. Appending by count keeps zero bytes, which a C-string
// append would stop at.
std::string read_all(std::FILE* f) {
    std::string out;
    char buffer[64];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
    std::fclose(f);
    return out;
}

// Text mode on Windows would turn CR LF into LF and stop at 0x1A, so a wrong mode changes what is
// read. The length is explicit because the embedded zero would otherwise end the string after nine
// bytes.
const std::string kContent("KR4420\r\n\x1a\0\xff binary", 17);

TEST(OpenForReading, Utf16PathOutsideTheAnsiCodePage) {
    // Cyrillic, Greek and CJK: no single ANSI code page holds all three.
    TempFile file(L"krm_\u0444\u03a9\u6f22.bin", kContent);
    // wchar_t is 16 bits wide on Windows, so the cast changes only the type.
    std::FILE* f = krm::platform::open_for_reading_utf16(reinterpret_cast<const char16_t*>(file.path().c_str()));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), kContent) << "not opened in binary mode";
}

TEST(OpenForReading, AnsiPath) {
    TempFile file(L"krm_ansi.bin", kContent);
    const std::string narrow(file.path().begin(), file.path().end());  // ASCII temp path
    std::FILE* f = krm::platform::open_for_reading(narrow.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), kContent) << "not opened in binary mode";
}

TEST(OpenForReading, MissingOrNullPathGivesNull) {
    EXPECT_EQ(krm::platform::open_for_reading("C:\\no\\such\\file.bin"), nullptr);
    EXPECT_EQ(krm::platform::open_for_reading(nullptr), nullptr);
    EXPECT_EQ(krm::platform::open_for_reading_utf16(u"C:\\no\\such\\file.bin"), nullptr);
    EXPECT_EQ(krm::platform::open_for_reading_utf16(nullptr), nullptr);
}

}  // namespace
