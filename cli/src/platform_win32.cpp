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

std::atomic<bool> g_interrupted{false};

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    // The first Ctrl-C asks for a stop between steps; a second one gets the
    // default handling, which ends the program.
    if (g_interrupted.exchange(true)) return FALSE;
    return TRUE;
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

ConnectDiagnosis diagnose_connect(const krm::platform::PortError& error, const std::string& port) {
    using Kind = krm::platform::PortError::Kind;
    switch (error.kind) {
        case Kind::None:
            return {};
        case Kind::NotFound:
            return {port + " does not exist",
                    "is the device plugged in? The Device Manager lists its port under \"Ports (COM & LPT)\""};
        case Kind::Busy:
            return {port + " is in use by another program", "close the program that holds it"};
        case Kind::AccessDenied:
            return {error.message, "ask an administrator for access to the port"};
        case Kind::NotASerialPort:
            return {error.message, "name the device's COM port"};
        case Kind::Gone:
            return {error.message, "is the serial adapter plugged in?"};
        case Kind::BadName:
            return {error.message, "name the port as COM7 (or \\\\.\\COM17)"};
        case Kind::OwnTerminal:
        case Kind::Other:
            break;
    }
    return {error.message, ""};
}

void ensure_standard_streams() {
    // A Windows program started without standard handles gets none handed
    // out in their place: the port's handle can never become one of them.
}

void catch_interrupts(bool) {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

// Windows has no pseudo-terminal serial lines: every COM port may lead to
// a board.
bool is_pseudo_terminal(const std::string&) {
    return false;
}

bool interrupted() {
    return g_interrupted.load();
}

}  // namespace krm::cli::platform
