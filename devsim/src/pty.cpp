/*
 * Opens a pseudo-terminal pair step by step, turning each failed call into a std::system_error,
 * and hands both descriptors to the caller, who releases them with close_pty().
 */
#include "pty.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace krm::devsim {
namespace {

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

Pty open_pty() {
    Pty pty;
    pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0) fail("posix_openpt");
    try {
        if (::grantpt(pty.master) != 0) fail("grantpt");
        if (::unlockpt(pty.master) != 0) fail("unlockpt");
        char name[PATH_MAX] = {};
        if (::ptsname_r(pty.master, name, sizeof name) != 0) fail("ptsname_r");
        pty.slave_path = name;
        pty.own_slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (pty.own_slave < 0) fail("open pty slave");
        termios tio{};
        if (::tcgetattr(pty.own_slave, &tio) != 0) fail("tcgetattr");
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        if (::tcsetattr(pty.own_slave, TCSANOW, &tio) != 0) fail("tcsetattr");
        const int flags = ::fcntl(pty.master, F_GETFL);
        if (flags < 0 || ::fcntl(pty.master, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl O_NONBLOCK");
    } catch (...) {
        // The exception already holds its errno value, so closing cannot disturb it. Descriptors
        // not yet opened are still -1 and are skipped.
        close_pty(pty);
        throw;
    }
    return pty;
}

void close_pty(Pty& pty) {
    if (pty.own_slave >= 0) ::close(pty.own_slave);
    if (pty.master >= 0) ::close(pty.master);
    // Resetting to -1 makes a second call harmless, as when PtyEnd is closed and then destroyed;
    // the number may belong to another file by then.
    pty.own_slave = -1;
    pty.master = -1;
}

}  // namespace krm::devsim
