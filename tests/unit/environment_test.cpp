// The environment as the library reads it: a variable that the process sets
// at run time through the OS is heard, whatever characters it holds. On
// Windows the C runtime's copy (getenv) never hears of SetEnvironmentVariableW,
// which host programs use; the library asks the OS.
#include "environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using krm::platform::environment_variable;

#ifdef _WIN32
std::wstring wide(const std::string& utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}
void os_set(const char* name, const std::optional<std::string>& value) {
    SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
}
#else
void os_set(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}
#endif

TEST(Environment, AVariableSetAtRunTimeIsHeardAsUtf8) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
    } cases[] = {
        {"KRM4420_TEST_PORT", std::string("COM7")},
        {"KRM4420_TEST_EMPTY", std::string("")},
        // A key file in a user's folder: Zoë, and a CJK folder.
        {"KRM4420_TEST_PATH", std::string("C:\\Users\\Zo\xC3\xAB\\\xE9\x8D\xB5\\key.txt")},
        {"KRM4420_TEST_LONG", std::string(1000, 'x')},  // past any first guess at the size
        {"KRM4420_TEST_UNSET", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os_set(c.name, c.value);
        EXPECT_EQ(environment_variable(c.name), c.value);
#ifdef _WIN32
        EXPECT_EQ(std::getenv(c.name), nullptr) << "the C runtime's copy heard of it: this test shows nothing";
#endif
        os_set(c.name, std::nullopt);
        EXPECT_EQ(environment_variable(c.name), std::nullopt);
    }
}

}  // namespace
