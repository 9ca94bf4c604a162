#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "port_names.h"

#ifdef _WIN32
// The Windows C runtime spells these _putenv_s; an empty value removes the variable.
static int setenv(const char* name, const char* value, int) {
    return _putenv_s(name, value);
}
static int unsetenv(const char* name) {
    return _putenv_s(name, "");
}
#endif

namespace {

// The link opens the first name and, when that fails, the second.
TEST(PortNames, ComSixThenItsDeviceNamespaceForm) {
    struct Case {
        const char* setting;  // KRM4420_MCU_PORT, or null for unset
        std::string first, second;
    } cases[] = {
        {nullptr, "COM6", "\\\\.\\COM6"},
        {"", "COM6", "\\\\.\\COM6"},  // empty counts as unset
        {"/dev/ttyUSB0", "/dev/ttyUSB0", "\\\\.\\/dev/ttyUSB0"},
        {"COM7", "COM7", "\\\\.\\COM7"},
    };
    for (const Case& c : cases) {
        if (c.setting) {
            setenv("KRM4420_MCU_PORT", c.setting, 1);
        } else {
            unsetenv("KRM4420_MCU_PORT");
        }
        krm::platform::PortError error;
        const auto names = krm::port_names::names_to_open(nullptr, error);
        ASSERT_TRUE(names.has_value());
        EXPECT_EQ(names->first, c.first) << (c.setting ? c.setting : "(unset)");
        EXPECT_EQ(names->second, c.second) << (c.setting ? c.setting : "(unset)");
        EXPECT_FALSE(error);
    }
    unsetenv("KRM4420_MCU_PORT");
}

// A port named by the program goes before the variable.
TEST(PortNames, ANamedPortGoesBeforeTheVariable) {
    setenv("KRM4420_MCU_PORT", "COM7", 1);
    krm::platform::PortError error;
    const auto names = krm::port_names::names_to_open("/dev/ttyUSB3", error);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(names->first, "/dev/ttyUSB3");
    EXPECT_EQ(names->second, "\\\\.\\/dev/ttyUSB3");
    unsetenv("KRM4420_MCU_PORT");
}

// A name that cannot fit the 260-character buffers is not cut short into
// another port's name: nothing is opened, and the reason says so.
TEST(PortNames, ANameTooLongIsRefusedWithItsLength) {
    for (std::size_t length : {std::size_t{255}, std::size_t{256}, std::size_t{300}}) {
        krm::platform::PortError error;
        const std::string name(length, 'x');
        const auto names = krm::port_names::names_to_open(name.c_str(), error);
        if (length <= krm::port_names::kLongestName) {
            EXPECT_TRUE(names.has_value()) << length;
            EXPECT_FALSE(error) << length;
        } else {
            EXPECT_FALSE(names.has_value()) << length;
            EXPECT_EQ(error.kind, krm::platform::PortError::Kind::BadName);
            EXPECT_NE(error.message.find(std::to_string(length) + " characters"), std::string::npos) << error.message;
        }
    }
}

// What a port name stands for on POSIX, the same for the library and the
// programs.
TEST(PortNames, PosixPathsOfComNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"COM1", "/dev/ttyS0"},
        {"COM6", "/dev/ttyS5"},
        {"\\\\.\\COM6", "/dev/ttyS5"},
        {"COM256", "/dev/ttyS255"},
        {"COM0", ""},
        {"COM257", ""},
        {"COM300", ""},
        {"COM99999999999999999999", ""},
        {"COMX", "COMX"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"\\\\.\\/dev/pts/3", "/dev/pts/3"},
        {"COM", "COM"},
        {"COM06", "/dev/ttyS5"},
        {"com6", "com6"},  // a file name: only capital COM names a port
        {"COM6x", "COM6x"},
    };
    for (const auto& [name, path] : cases) EXPECT_EQ(krm::port_names::posix_path(name), path) << name;
}

}  // namespace
