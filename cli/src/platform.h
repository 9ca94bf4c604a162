// What the updater needs of the operating system beyond the library: the
// console it draws on, the port variable it hands to the library, a look at
// the port before connecting (to say why a connect fails) and Ctrl-C. One
// implementation per OS, chosen by the build.
#pragma once

#include <string>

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

// Sets the variable that names the library's port, for this process.
bool set_port_variable(const std::string& port);
// The port that the library is going to open: the variable when set and not
// empty, else the fixed default.
std::string effective_port();

// What a look at the port shows before the library opens it. Only the path
// is examined (stat, access): opening a serial line can reset a board.
struct PortLook {
    bool problem = false;
    std::string reason;  // empty when nothing is wrong
    std::string hint;
};
PortLook look_at_port(const std::string& port);

// After a failed connect: why the port could not be opened, as far as one
// more attempt to open it tells.
PortLook explain_failed_open(const std::string& port);

// The file could not be opened: why, from the system.
std::string why_file_cannot_be_opened(const std::string& path);

// Opens the standard streams that are closed (0, 1, 2) on the null device,
// so that nothing the program opens later takes their place.
void ensure_standard_streams();

// Ctrl-C, SIGTERM and SIGHUP (the terminal went away) set a flag that the
// updater checks between steps; a second one ends the program at once. A
// reader of the output that goes away (SIGPIPE) stops nothing: the update
// runs on to its end, and only the display is lost.
void catch_interrupts(bool restore_cursor_on_second);
bool interrupted();

}  // namespace krm::cli::platform
