// Windows: the FTDI VCP driver keeps each port's settings in its device's
// hardware key, below HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS in
// <hardware ID>\<instance>\Device Parameters: PortName ("COM7") and
// LatencyTimer (ms).
// The key is found by its PortName, read only. Other drivers (CP210x, CH340,
// the USB CDC driver) keep no such value: nothing is known of them.
#include "latency_timer_win32.h"

#include <algorithm>
#include <cwctype>
#include <vector>

#include "latency_timer.h"
#include "text_win32.h"

namespace krm::platform {
namespace win32 {
namespace {

class Key {
public:
    Key(HKEY parent, const wchar_t* name) {
        if (RegOpenKeyExW(parent, name, 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
    }
    ~Key() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return key_; }

    std::vector<std::wstring> subkeys() const {
        std::vector<std::wstring> names;
        wchar_t name[256];
        for (DWORD i = 0;; ++i) {
            DWORD length = static_cast<DWORD>(std::size(name));
            if (RegEnumKeyExW(key_, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            names.emplace_back(name, length);
        }
        return names;
    }

private:
    HKEY key_ = nullptr;
};

// "COM7" for any spelling of the port's name: \\.\com7, COM7.
std::wstring normal_port_name(std::wstring name) {
    if (name.rfind(L"\\\\.\\", 0) == 0) name.erase(0, 4);
    std::transform(name.begin(), name.end(), name.begin(), [](wchar_t c) { return std::towupper(c); });
    return name;
}

std::wstring string_value(HKEY key, const wchar_t* name) {
    wchar_t text[64] = {};
    DWORD size = sizeof text - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    return text;
}

std::optional<int> dword_value(HKEY key, const wchar_t* name) {
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || value > 255)
        return std::nullopt;
    return static_cast<int>(value);
}

// The timer in one instance's Device Parameters, when they are the port's.
std::optional<int> timer_of_instance(HKEY instance, const std::wstring& port) {
    const Key parameters(instance, L"Device Parameters");
    if (parameters.get() == nullptr) return std::nullopt;
    if (normal_port_name(string_value(parameters.get(), L"PortName")) != port) return std::nullopt;
    return dword_value(parameters.get(), L"LatencyTimer");
}

}  // namespace

std::optional<int> adapter_latency_timer_ms(const std::string& port, HKEY root, const wchar_t* subkey) {
    const std::wstring wanted = normal_port_name(utf16(port));
    if (wanted.empty()) return std::nullopt;
    const Key bus(root, subkey);
    if (bus.get() == nullptr) return std::nullopt;
    for (const std::wstring& hardware_id : bus.subkeys()) {
        const Key device(bus.get(), hardware_id.c_str());
        for (const std::wstring& instance_name : device.subkeys()) {
            const Key instance(device.get(), instance_name.c_str());
            if (const auto ms = timer_of_instance(instance.get(), wanted)) return ms;
        }
    }
    return std::nullopt;
}

}  // namespace win32

std::optional<int> adapter_latency_timer_ms(const std::string& port) {
    return win32::adapter_latency_timer_ms(port, HKEY_LOCAL_MACHINE, win32::kFtdiBusKey);
}

}  // namespace krm::platform
