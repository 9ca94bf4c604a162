// What the updater needs of the operating system beyond the library: the
// console it draws on, words for why a connect failed, and Ctrl-C. One
// implementation per OS, chosen by the build.
#pragma once

#include <string>

#include "serial_port.h"

namespace krm::cli::platform {

enum class Stream { Out, Err };

struct ConsoleInfo {
    bool out_is_terminal = false;
    bool err_is_terminal = false;
    bool utf8 = false;  // the terminal shows UTF-8 (block characters, spinner)
    int columns = 0;    // 0 when unknown
};

// Looks at standard output and standard error; on a terminal that needs it,
// turns on the escape sequences that the progress bars use.
ConsoleInfo console_info();

// Why a connect failed, in words for the operator: the library's reason and
// a hint for what to do. Only the path is examined (stat): opening a serial
// line again could reset a board.
struct ConnectDiagnosis {
    std::string reason;  // empty when nothing is known
    std::string hint;
};
ConnectDiagnosis diagnose_connect(const krm::platform::PortError& error, const std::string& port);

// Opens the standard streams that are closed (0, 1, 2) on the null device,
// so that nothing the program opens later takes their place.
void ensure_standard_streams();

// Ctrl-C, SIGTERM and SIGHUP (the terminal went away) set a flag that the
// updater checks between steps; a second one ends the program at once. A
// reader of the output that goes away (SIGPIPE) stops nothing: the update
// runs on to its end, and only the display is lost.
void catch_interrupts(bool restore_cursor_on_second);
bool interrupted();

// Whether the port is a pseudo-terminal (the simulated device's kind of
// line), told by the device's number alone: the port is not opened. A name
// that leads nowhere yet is no pseudo-terminal: it names a real adapter
// that is not plugged in.
bool is_pseudo_terminal(const std::string& port);

}  // namespace krm::cli::platform
