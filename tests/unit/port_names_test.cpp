#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "serial_link.h"

#ifdef _WIN32
// The Windows C runtime spells these _putenv_s; an empty value removes the variable.
static int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
static int unsetenv(const char* name) { return _putenv_s(name, ""); }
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
        const krm::link::PortNames names = krm::link::port_names();
        EXPECT_EQ(names.first, c.first) << (c.setting ? c.setting : "(unset)");
        EXPECT_EQ(names.second, c.second) << (c.setting ? c.setting : "(unset)");
    }
    // A name that cannot fit the 260-character buffer is not cut short into
    // another port's name: nothing is opened.
    setenv("KRM4420_MCU_PORT", std::string(300, 'x').c_str(), 1);
    EXPECT_STREQ(krm::link::port_names().first, "");
    EXPECT_STREQ(krm::link::port_names().second, "");
    unsetenv("KRM4420_MCU_PORT");
}

}  // namespace
