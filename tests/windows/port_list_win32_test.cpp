// The Win32 port list against COM ports served by Linux ptys. The test
// script declares the ptys to Wine as serial ports (HKLM\Software\Wine\Ports,
// which Wine reads when its server starts) and names them, comma-separated,
// in KRM_TEST_LISTED_PORTS (COM11,COM12 when unset).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "krm4420/ports.h"

namespace {

using krm::ports::list_ports;
using krm::ports::PortInfo;

std::vector<std::string> listed_ports() {
    const char* value = std::getenv("KRM_TEST_LISTED_PORTS");
    std::string text = value != nullptr && *value != '\0' ? value : "COM11,COM12";
    std::vector<std::string> names;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        if (end > start) names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// Wine's ntdll exports wine_get_version; Windows' does not.
bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string names_of(const std::vector<PortInfo>& ports) {
    std::string text;
    for (const PortInfo& p : ports) text += (text.empty() ? "" : " ") + p.path;
    return text.empty() ? "(none)" : text;
}

const PortInfo* find(const std::vector<PortInfo>& ports, const std::string& name) {
    for (const PortInfo& p : ports)
        if (p.path == name) return &p;
    return nullptr;
}

// An exclusive handle on a port, as the library takes one.
class OpenPort {
public:
    explicit OpenPort(const std::string& name)
        : handle_(CreateFileA(("\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr)),
          error_(handle_ == INVALID_HANDLE_VALUE ? GetLastError() : 0) {}
    ~OpenPort() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    OpenPort(const OpenPort&) = delete;
    OpenPort& operator=(const OpenPort&) = delete;
    bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
    DWORD error() const { return error_; }

private:
    HANDLE handle_;
    DWORD error_;
};

TEST(Win32PortList, ListsEveryDeclaredPortOnceInNaturalOrder) {
    const std::vector<PortInfo> ports = list_ports();
    for (const std::string& name : listed_ports()) {
        int seen = 0;
        for (const PortInfo& p : ports) seen += p.path == name;
        EXPECT_EQ(seen, 1) << name << " in: " << names_of(ports);
    }
    for (std::size_t i = 1; i < ports.size(); ++i)
        EXPECT_TRUE(krm::ports::natural_less(ports[i - 1].path, ports[i].path)) << names_of(ports);
    for (const PortInfo& p : ports) {
        EXPECT_EQ(p.path.rfind("COM", 0), 0u) << p.path;
        // Telling whether a port is held would take opening it.
        EXPECT_FALSE(p.busy.has_value()) << p.path;
    }
    if (running_under_wine()) {
        bool any_identity = false;
        for (const PortInfo& p : ports) any_identity = any_identity || p.usb.vid || !p.driver.empty();
        if (!any_identity)
            std::printf(
                "[   NOTE   ] Wine lists %s by DOS device name only: no Plug and Play device, so no USB "
                "identity, product, manufacturer or driver\n",
                names_of(ports).c_str());
    }
}

TEST(Win32PortList, PortThatIsNotThereIsNotListed) {
    // COM200 is neither declared nor a /dev/ttyS the host could have.
    EXPECT_EQ(find(list_ports(), "COM200"), nullptr);
}

TEST(Win32PortList, ListingOpensNoPort) {
    const std::string name = listed_ports().front();
    {
        // A port held exclusively by someone else is still listed...
        OpenPort holder(name);
        ASSERT_TRUE(holder.is_open()) << name << ": error " << holder.error();
        EXPECT_NE(find(list_ports(), name), nullptr) << name;
    }
    // ...and the listing leaves nothing open: an exclusive open succeeds.
    ASSERT_NE(find(list_ports(), name), nullptr) << name;
    OpenPort after(name);
    EXPECT_TRUE(after.is_open()) << name << ": error " << after.error();
}

struct SameDeviceCase {
    const char* name;
    std::string a, b;
    bool same;
};

void PrintTo(const SameDeviceCase& c, std::ostream* os) {
    *os << c.name << " (" << c.a << ", " << c.b << ")";
}

class Win32SameDevice : public testing::TestWithParam<SameDeviceCase> {};

TEST_P(Win32SameDevice, ComparesWhatTheNamesStandFor) {
    const SameDeviceCase& c = GetParam();
    EXPECT_EQ(krm::ports::same_device(c.a, c.b), c.same);
    EXPECT_EQ(krm::ports::same_device(c.b, c.a), c.same);
}

std::vector<SameDeviceCase> same_device_cases() {
    const std::vector<std::string> ports = listed_ports();
    const std::string first = ports.at(0), second = ports.at(1);
    std::string lower = first;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return {
        {"ItselfInTheDeviceNamespace", first, "\\\\.\\" + first, true},
        {"ItselfInLowerCase", first, lower, true},
        {"TwoDeclaredPorts", first, second, false},
        {"PortAndAPortThatIsNotThere", first, "COM200", false},
        {"PortThatIsNotThereAndItself", "COM200", "COM200", false},
    };
}

INSTANTIATE_TEST_SUITE_P(DeclaredPorts, Win32SameDevice, testing::ValuesIn(same_device_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
