// Windows side of the updater's platform layer.
#include <windows.h>

#include <io.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.h"

namespace krm::cli::platform {
namespace {

constexpr char kPortVariable[] = "KRM4420_MCU_PORT";
constexpr char kDefaultPort[] = "COM6";

std::atomic<bool> g_interrupted{false};

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    // The first Ctrl-C asks for a stop between steps; a second one gets the
    // default handling, which ends the program.
    if (g_interrupted.exchange(true)) return FALSE;
    return TRUE;
}

std::string system_message(DWORD error) {
    char text[256] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                   sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n' || message.back() == '.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(error) : message;
}

}  // namespace

ConsoleInfo console_info() {
    ConsoleInfo info;
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // The bars need the console to understand escape sequences; a console
    // that does not (before Windows 10) gets the line display.
    if (_isatty(_fileno(stdout)) && GetConsoleMode(out, &mode) &&
        SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        info.out_is_terminal = true;
        CONSOLE_SCREEN_BUFFER_INFO screen{};
        if (GetConsoleScreenBufferInfo(out, &screen)) info.columns = screen.srWindow.Right - screen.srWindow.Left + 1;
    }
    info.err_is_terminal = _isatty(_fileno(stderr)) != 0;
    info.utf8 = false;
    return info;
}

bool set_port_variable(const std::string& port) {
    // Both the C runtime's copy, which the library reads, and the process's.
    return _putenv_s(kPortVariable, port.c_str()) == 0 && SetEnvironmentVariableA(kPortVariable, port.c_str());
}

std::string effective_port() {
    const char* port = std::getenv(kPortVariable);
    if (port != nullptr && *port != '\0') return port;
    return kDefaultPort;
}

// Windows has no cheap look at a port without opening it; opening is left
// to the library.
PortLook look_at_port(const std::string&) {
    return {};
}

PortLook explain_failed_open(const std::string& port) {
    const std::string path = port.rfind("\\\\.\\", 0) == 0 ? port : "\\\\.\\" + port;
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return {};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return {true, port + " does not exist",
                "is the device plugged in? The Device Manager lists its port under \"Ports (COM & LPT)\""};
    if (error == ERROR_ACCESS_DENIED)
        return {true, port + " is in use by another program", "close the program that holds it"};
    return {true, port + ": " + system_message(error), ""};
}

std::string why_file_cannot_be_opened(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::strerror(errno);
    std::fclose(f);
    return {};
}

void ensure_standard_streams() {
    // A Windows program started without standard handles gets none handed
    // out in their place: the port's handle can never become one of them.
}

void catch_interrupts(bool) {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool interrupted() {
    return g_interrupted.load();
}

}  // namespace krm::cli::platform
