// POSIX side of the updater's platform layer.
#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <langinfo.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "platform.h"
#include "port_names.h"

namespace krm::cli::platform {
namespace {

// Two mechanisms live here beside the plain queries of terminal and port. diagnose_connect turns
// the library's error kind into a reason and a hint, and for a denied or missing port the helpers
// above it consult the file's mode, the user and group databases or the environment to choose the
// hint. catch_interrupts installs a handler that does no more than set a flag and show the cursor,
// and interrupted reads that flag. The two atomics are the only state kept between calls.
constexpr char kDefaultPort[] = "COM6";

// Written from a signal handler, hence atomic. Nothing sets it back to false, so a stop once asked
// for stays asked for.
std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_restore_cursor{false};

// The effective user is the one whose rights count when a file is opened. Without an entry in the
// user database the number stands in, as "uid 1001".
std::string user_name() {
    if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
    return "uid " + std::to_string(::geteuid());
}

std::string group_name(gid_t gid) {
    if (const group* gr = ::getgrgid(gid)) return gr->gr_name;
    return "gid " + std::to_string(gid);
}

// Asks what this process holds now, which can lag behind the group database. The effective group
// is tested by itself because getgroups need not include it.
bool process_has_group(gid_t gid) {
    if (::getegid() == gid) return true;
    // A size of 0 asks only for the count. Should the second call fail, it returns -1 and the loop
    // below doesn't run.
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = ::getgroups(n, groups.data());
    for (int i = 0; i < got; ++i)
        if (groups[static_cast<std::size_t>(i)] == gid) return true;
    return false;
}

// Listed as a member in the group database, whether or not this login
// session has picked the membership up yet.
bool user_listed_in_group(gid_t gid) {
    const passwd* pw = ::getpwuid(::geteuid());
    if (pw == nullptr) return false;
    int n = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    // When the list is too small the call fails and puts the needed count in n. A user in 80
    // groups fails with 64, the vector grows to 80 and the second call succeeds.
    if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<std::size_t>(n));
        if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) return false;
    }
    // Stops at n, not at the vector's size: the unused entries are zero and would pass for
    // membership in group 0.
    for (int i = 0; i < n; ++i)
        if (groups[static_cast<std::size_t>(i)] == gid) return true;
    return false;
}

// The branches narrow down the cause in order: the mode shuts the group out, the process has the
// group already, the user has it only in the database, or not at all. Each later hint relies on
// the earlier tests having failed.
ConnectDiagnosis permission_denied(const std::string& path, const struct stat& st) {
    ConnectDiagnosis look;
    const std::string group = group_name(st.st_gid);
    const std::string user = user_name();
    look.reason = "permission denied on " + path + " (owned by group '" + group + "')";
    // Both bits are required, as the port is read and written: mode 0660 passes, 0620 doesn't.
    const bool group_may_use = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    if (!group_may_use) {
        const passwd* owner = ::getpwuid(st.st_uid);
        look.hint = "only its owner (" +
                    std::string(owner != nullptr ? owner->pw_name : "uid " + std::to_string(st.st_uid)) +
                    ") may open " + path + "; run as that user, or have the port's mode or a udev rule changed";
    } else if (process_has_group(st.st_gid)) {
        look.hint = "user " + user + " is in group '" + group + "' but may not read and write " + path +
                    "; check its mode (ls -l " + path + ")";
    } else if (user_listed_in_group(st.st_gid)) {
        look.hint = "user " + user + " was added to group '" + group +
                    "', but this login session predates it: log out and in again (or run 'newgrp " + group + "')";
    } else {
        look.hint = "user " + user + " is not in the group '" + group + "': run 'sudo usermod -aG " + group + " " +
                    user + "', then log out and in again";
    }
    return look;
}

ConnectDiagnosis missing(const std::string& port, const std::string& path) {
    ConnectDiagnosis look;
    look.reason = path + " does not exist";
    // Reached with the default name and no port variable set, the likely cause is that no port was
    // named. The hint then explains where path came from: COM6 stands for /dev/ttyS5.
    if (port == kDefaultPort && std::getenv(port_names::kPortVariable) == nullptr) {
        look.hint = "without --port the library opens COM6, that is " + path +
                    "; name the device's port with --port (USB serial adapters are /dev/ttyUSB* or /dev/ttyACM*)";
    } else {
        look.hint = "is the device plugged in and powered? USB serial adapters appear as /dev/ttyUSB* or /dev/ttyACM*";
    }
    return look;
}

// Limited to what a signal handler may do: lock-free atomics and write(), no stdio and no
// allocation. The cursor is shown at the first signal already, because a second one ends the
// process without running any code here.
void on_interrupt(int) {
    g_interrupted.store(true);
    if (g_restore_cursor.load()) {
        static const char show_cursor[] = "\x1b[?25h";
        const ssize_t ignored = ::write(STDOUT_FILENO, show_cursor, sizeof show_cursor - 1);
        (void)ignored;
    }
}

}  // namespace

ConsoleInfo console_info() {
    ConsoleInfo info;
    const char* term = std::getenv("TERM");
    const bool dumb = term == nullptr || std::strcmp(term, "dumb") == 0 || *term == '\0';
    // Without a usable TERM, standard output counts as no terminal, which keeps escape sequences
    // out of it.
    info.out_is_terminal = ::isatty(STDOUT_FILENO) == 1 && !dumb;
    info.err_is_terminal = ::isatty(STDERR_FILENO) == 1;

    // Only the character set is asked; the program keeps the "C" locale for
    // everything it formats.
    const char* old = std::setlocale(LC_CTYPE, nullptr);
    // Copied because the next setlocale call may overwrite the string that old points to.
    const std::string saved = old != nullptr ? old : "C";
    // The empty name selects the locale of the environment, which nl_langinfo then reports on. If
    // that locale isn't installed, utf8 stays false.
    if (std::setlocale(LC_CTYPE, "") != nullptr) info.utf8 = std::strcmp(::nl_langinfo(CODESET), "UTF-8") == 0;
    std::setlocale(LC_CTYPE, saved.c_str());

    winsize ws{};
    // Fails when output goes to a file or pipe, and some terminals report 0 columns; COLUMNS is
    // asked then. Text that is no number gives 0, which means unknown.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        info.columns = ws.ws_col;
    } else if (const char* columns = std::getenv("COLUMNS")) {
        info.columns = std::atoi(columns);
    }
    return info;
}

ConnectDiagnosis diagnose_connect(const krm::platform::PortError& error, const std::string& port) {
    using Kind = krm::platform::PortError::Kind;
    const std::string path = port_names::posix_path(port);
    switch (error.kind) {
        case Kind::None:
            return {};
        case Kind::NotFound:
            return missing(port, path);
        case Kind::AccessDenied: {
            struct stat st {};
            // stat needs no right to the file itself, so it works on a port that can't be opened.
            // If it fails too, the library's message stands without a hint.
            if (::stat(path.c_str(), &st) == 0) return permission_denied(path, st);
            return {error.message, ""};
        }
        case Kind::Busy:
            // The library names the holders where it can see them.
            return {error.message.find(" is in use by pid ") != std::string::npos
                        ? error.message
                        : path + " is in use by another program",
                    "close the program that holds it (another krm4420-update, the update utility, a terminal "
                    "program)"};
        case Kind::NotASerialPort:
            return {path + " is not a serial line (" + error.message + ")", "name the device's serial port"};
        case Kind::OwnTerminal:
            return {path + " is this program's own terminal, not the device's port",
                    "name the device's serial port (USB serial adapters are /dev/ttyUSB* or /dev/ttyACM*)"};
        case Kind::Gone:
            return {"no device answers behind " + path + " (" + error.message + ")",
                    "is the serial adapter plugged in?"};
        case Kind::BadName:
            return {error.message, port.size() > port_names::kLongestName
                                       ? "name the port by a shorter path (a symbolic link to it will do)"
                                       : "COM1 to COM256 name the serial ports /dev/ttyS0 to /dev/ttyS255"};
        case Kind::Other:
            break;
    }
    return {error.message, ""};
}

void ensure_standard_streams() {
    // Ascending order matters: with 0 and 2 closed, the first open yields 0 and the next one 2,
    // since every lower number is taken by then.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() hands out the lowest free number: this one.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd && opened >= 0) ::close(opened);
    }
}

void catch_interrupts(bool restore_cursor_on_second) {
    // Stored before the handlers are installed, so that a signal arriving at once finds the right
    // value.
    g_restore_cursor.store(restore_cursor_on_second);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // The first signal asks for a stop between steps; the handler then goes,
    // so a second one ends the program at once.
    action.sa_flags = SA_RESETHAND;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    // Writes to a closed pipe fail with EPIPE instead; the display ignores
    // its own failures.
    ::signal(SIGPIPE, SIG_IGN);
}

bool is_pseudo_terminal(const std::string& port) {
    // Linux's device numbers: the BSD-style pty slaves (3) and the Unix98
    // ones under /dev/pts (136 to 143).
    constexpr unsigned kBsdPtySlave = 3;
    constexpr unsigned kFirstUnix98PtySlave = 136;
    constexpr unsigned kLastUnix98PtySlave = 143;
    struct stat st {};
    // stat follows symbolic links, so a link is judged by the device it leads to.
    if (::stat(port.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    // The major number tells the driver: /dev/pts/5 has 136 and counts, a USB adapter at
    // /dev/ttyUSB0 has 188 and doesn't.
    const unsigned type = major(st.st_rdev);
    return type == kBsdPtySlave || (type >= kFirstUnix98PtySlave && type <= kLastUnix98PtySlave);
}

bool interrupted() {
    return g_interrupted.load();
}

}  // namespace krm::cli::platform
