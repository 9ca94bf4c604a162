// Windows: the ports from SetupAPI, with what the device tree knows of them,
// and from the DOS device names for ports that no Plug and Play device
// stands behind (Wine's, and some virtual-port drivers').
//
// No port is opened, not even to ask whether it is in use: an open applies
// the port's stored DCB, whose DTR_CONTROL_ENABLE raises DTR, and a board
// wired for auto-reset restarts. Windows has no documented way to ask who
// holds a port without opening it, so busy stays unknown here.
#include <windows.h>

#include <cfgmgr32.h>
#include <devpropdef.h>
#include <setupapi.h>

#include <algorithm>
#include <string>

#include "krm4420/ports.h"
#include "latency_timer.h"
#include "text_win32.h"

namespace krm::ports {
namespace {

// GUID_DEVCLASS_PORTS and GUID_DEVINTERFACE_COMPORT, and the USB product
// string's property key, spelt out: taking them from the SDK headers would
// need INITGUID in front of all of <windows.h>.
constexpr GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr GUID kComPortInterface = {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};
constexpr DEVPROPKEY kBusReportedDeviceDesc = {
    {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}}, 4};

// How far up the device tree the USB device is looked for: a port node, the
// FTDI bus node or a composite device's interface, then the USB device.
constexpr int kAncestorsToSearch = 4;

using krm::platform::win32::utf16;
using krm::platform::win32::utf8;

// "COM7", upper-cased, for any spelling of a COM port's name; empty for
// anything else (LPT1 in the Ports class, a file name).
std::string com_name(std::wstring name) {
    for (const wchar_t* prefix : {L"\\\\.\\", L"\\\\?\\", L"\\??\\"}) {
        const std::size_t length = wcslen(prefix);
        if (name.compare(0, length, prefix) == 0) name.erase(0, length);
    }
    if (name.size() < 4 || name.size() > 7 || _wcsnicmp(name.c_str(), L"COM", 3) != 0) return {};
    if (!std::all_of(name.begin() + 3, name.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) return {};
    return "COM" + utf8(name.c_str() + 3);
}

std::string registry_property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    wchar_t text[512] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(text),
                                           sizeof text - sizeof(wchar_t), nullptr) ||
        (type != REG_SZ && type != REG_MULTI_SZ))
        return {};
    return utf8(text);
}

std::string string_property(HDEVINFO set, SP_DEVINFO_DATA& device, const DEVPROPKEY& key) {
    wchar_t text[512] = {};
    DEVPROPTYPE type = 0;
    if (!SetupDiGetDevicePropertyW(set, &device, &key, &type, reinterpret_cast<BYTE*>(text),
                                   sizeof text - sizeof(wchar_t), nullptr, 0) ||
        type != DEVPROP_TYPE_STRING)
        return {};
    return utf8(text);
}

// The port's name as its driver registered it, in the device's hardware key.
std::string port_name(HDEVINFO set, SP_DEVINFO_DATA& device) {
    const HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return {};
    wchar_t text[64] = {};
    DWORD size = sizeof text - sizeof(wchar_t);
    DWORD type = 0;
    const LONG rc = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && type == REG_SZ ? com_name(text) : std::string();
}

std::vector<std::string> instance_ids_upwards(DEVINST node) {
    std::vector<std::string> ids;
    for (int depth = 0; depth < kAncestorsToSearch; ++depth) {
        wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
        if (CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) break;
        ids.push_back(utf8(id));
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) break;
        node = parent;
    }
    return ids;
}

PortInfo describe(HDEVINFO set, SP_DEVINFO_DATA& device, const std::string& name) {
    PortInfo info;
    info.path = name;
    info.usb = usb_identity_from_instance_ids(instance_ids_upwards(device.DevInst));
    // The USB product string when the bus reported one; otherwise what the
    // driver package calls the device. The manufacturer is always the
    // driver package's: Windows keeps no USB manufacturer string.
    info.product = string_property(set, device, kBusReportedDeviceDesc);
    if (info.product.empty()) info.product = registry_property(set, device, SPDRP_DEVICEDESC);
    info.manufacturer = registry_property(set, device, SPDRP_MFG);
    info.driver = registry_property(set, device, SPDRP_SERVICE);
    info.latency_timer_ms = platform::adapter_latency_timer_ms(name);
    return info;
}

// The ports in the Ports class and those that register the COM port
// interface: most drivers do both, some only one.
void add_plug_and_play_ports(std::vector<PortInfo>& ports) {
    const struct {
        const GUID* guid;
        DWORD flags;
    } sources[] = {{&kPortsClass, DIGCF_PRESENT}, {&kComPortInterface, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE}};
    for (const auto& source : sources) {
        const HDEVINFO set = SetupDiGetClassDevsW(source.guid, nullptr, nullptr, source.flags);
        if (set == INVALID_HANDLE_VALUE) continue;
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
            const std::string name = port_name(set, device);
            if (name.empty()) continue;
            if (std::none_of(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.path == name; }))
                ports.push_back(describe(set, device, name));
        }
        SetupDiDestroyDeviceInfoList(set);
    }
}

// Every DOS device name, as QueryDosDevice lists them: one string after
// another, ended by an empty one.
std::vector<wchar_t> dos_device_names() {
    std::vector<wchar_t> names(16384);
    while (names.size() <= (1u << 22)) {
        const DWORD n = QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size()));
        if (n != 0) {
            names.resize(n);
            names.push_back(L'\0');
            return names;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
        names.resize(names.size() * 4);
    }
    return {L'\0'};
}

void add_dos_device_ports(std::vector<PortInfo>& ports) {
    const std::vector<wchar_t> names = dos_device_names();
    for (const wchar_t* p = names.data(); *p != L'\0'; p += wcslen(p) + 1) {
        const std::string name = com_name(p);
        if (name.empty()) continue;
        if (std::none_of(ports.begin(), ports.end(), [&](const PortInfo& port) { return port.path == name; })) {
            PortInfo info;
            info.path = name;
            ports.push_back(info);
        }
    }
}

// What a DOS device name stands for, e.g. "\Device\Serial5" for COM6.
std::wstring dos_device_target(const std::string& name) {
    const std::string port = com_name(utf16(name));
    const std::wstring dos_name = utf16(port.empty() ? name : port);
    if (dos_name.empty()) return {};
    wchar_t target[1024] = {};
    if (QueryDosDeviceW(dos_name.c_str(), target, static_cast<DWORD>(std::size(target))) == 0) return {};
    return target;
}

}  // namespace

std::vector<PortInfo> list_ports() {
    std::vector<PortInfo> ports;
    add_plug_and_play_ports(ports);
    add_dos_device_ports(ports);
    std::sort(ports.begin(), ports.end(),
              [](const PortInfo& a, const PortInfo& b) { return natural_less(a.path, b.path); });
    return ports;
}

bool same_device(const std::string& a, const std::string& b) {
    const std::wstring target_a = dos_device_target(a);
    const std::wstring target_b = dos_device_target(b);
    return !target_a.empty() && !target_b.empty() &&
           CompareStringOrdinal(target_a.c_str(), -1, target_b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

std::vector<std::string> other_holders(const std::string&) {
    // CreateFile's exclusive open refuses a port that another program holds.
    return {};
}

}  // namespace krm::ports
