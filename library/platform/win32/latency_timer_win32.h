// The latency timer from a registry tree of one's choosing, so that tests
// can hand it keys of their own.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace krm::platform::win32 {

// The FTDI driver's devices, one key per hardware ID and one below it per
// instance, each with a "Device Parameters" key holding PortName and
// LatencyTimer.
inline constexpr wchar_t kFtdiBusKey[] = L"SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";

// As adapter_latency_timer_ms, searching root\subkey instead of
// HKEY_LOCAL_MACHINE\kFtdiBusKey.
std::optional<int> adapter_latency_timer_ms(const std::string& port, HKEY root, const wchar_t* subkey);

}  // namespace krm::platform::win32
