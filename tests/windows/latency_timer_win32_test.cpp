// The FTDI driver's latency timer from the registry, found by the port's
// name, in a tree that the test lays out as the driver does below
// HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "latency_timer_win32.h"

namespace {

constexpr wchar_t kRoot[] = L"Software\\krm4420-test\\FTDIBUS";

class FtdiBusTree {
public:
    FtdiBusTree() { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\krm4420-test"); }
    ~FtdiBusTree() { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\krm4420-test"); }
    FtdiBusTree(const FtdiBusTree&) = delete;
    FtdiBusTree& operator=(const FtdiBusTree&) = delete;

    // One port of one device: its Device Parameters as the driver writes them.
    void port(const std::wstring& hardware_id, const std::wstring& instance, const wchar_t* port_name,
              std::optional<DWORD> latency_timer) {
        const std::wstring path = std::wstring(kRoot) + L"\\" + hardware_id + L"\\" + instance + L"\\Device Parameters";
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, L"PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(port_name),
                       static_cast<DWORD>((wcslen(port_name) + 1) * sizeof(wchar_t)));
        if (latency_timer)
            RegSetValueExW(key, L"LatencyTimer", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*latency_timer),
                           sizeof(DWORD));
        RegCloseKey(key);
    }
};

TEST(LatencyTimerWin32, FoundByThePortsNameInTheFtdiDriversKeys) {
    FtdiBusTree tree;
    tree.port(L"VID_0403+PID_6001+A1B2C3A", L"0000", L"COM7", 16);
    tree.port(L"VID_0403+PID_6010+FT2232XA", L"0000", L"COM12", 1);
    tree.port(L"VID_0403+PID_6010+FT2232XB", L"0000", L"COM13", std::nullopt);  // the driver wrote none
    tree.port(L"VID_0403+PID_6014+OLD0001A", L"0000", L"COM14", 0x1000);        // no chip takes that
    struct Case {
        const char* port;
        std::optional<int> ms;
    } cases[] = {
        {"COM7", 16},
        {"com7", 16},
        {"\\\\.\\COM7", 16},
        {"COM12", 1},
        {"COM13", std::nullopt},
        {"COM14", std::nullopt},
        {"COM6", std::nullopt},
        {"COM1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(krm::platform::win32::adapter_latency_timer_ms(c.port, HKEY_CURRENT_USER, kRoot), c.ms);
    }
}

TEST(LatencyTimerWin32, NoFtdiDriverNoTimer) {
    FtdiBusTree empty;
    EXPECT_EQ(krm::platform::win32::adapter_latency_timer_ms("COM7", HKEY_CURRENT_USER, kRoot), std::nullopt);
}

}  // namespace
