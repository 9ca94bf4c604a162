// POSIX serial port: termios raw mode, poll-based one-byte reads.
#include "serial_port.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace krm::platform {
namespace {

constexpr int kReadTimeoutMs = 600;    // 100 ms per byte + 500 ms, for one byte
constexpr int kWriteTimeoutMs = 1500;

// "COM6" and "\\.\COM6" both name the sixth serial port, /dev/ttyS5.
std::string device_path(const char* name) {
    std::string s = name;
    const std::string device_namespace = "\\\\.\\";
    if (s.rfind(device_namespace, 0) == 0) s.erase(0, device_namespace.size());
    if (s.size() > 3 && s.compare(0, 3, "COM") == 0 &&
        s.find_first_not_of("0123456789", 3) == std::string::npos) {
        const unsigned long n = std::stoul(s.substr(3));
        if (n >= 1 && n <= 256) return "/dev/ttyS" + std::to_string(n - 1);
        return {};
    }
    return s;
}

// An open port: its descriptor, and what has been read from the line but not
// yet handed out. The link takes the line one byte per read; fetching what is
// there in one system call and handing it out a byte at a time gives the same
// bytes in the same order, at a fraction of the cost (a 1 KiB answer would
// otherwise take a thousand system calls). Only the receiver reads; purge and
// close run while no receiver does.
struct Port {
    int fd;
    std::uint8_t buffer[4096];
    std::size_t head = 0;
    std::size_t tail = 0;
    // The line as configure_line found it, put back on close: a port is
    // shared with other programs (a terminal program, a modem), and a line
    // left raw at 115200 is a surprise to them.
    termios found{};
    bool found_saved = false;

    std::size_t buffered() const { return tail - head; }
};

Port& port_of(PortHandle port) { return *reinterpret_cast<Port*>(port); }
int fd_of(PortHandle port) { return port_of(port).fd; }

thread_local int t_last_error = 0;

// Records errno (or the given code) as this thread's last failure.
void fail_with(int code) { t_last_error = code; }
void fail_with_errno() { fail_with(errno); }

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for events on fd until the deadline. Returns revents, 0 on time-out,
// POLLERR when poll itself fails.
short poll_until(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r > 0) return p.revents;
        if (r == 0) return 0;
        if (errno != EINTR) return POLLERR;
    }
}

}  // namespace

PortHandle open_port(const char* name) {
    if (name == nullptr) {
        fail_with(EINVAL);
        return kNoPort;
    }
    const std::string path = device_path(name);
    if (path.empty()) {
        fail_with(ENOENT);
        return kNoPort;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail_with_errno();
        return kNoPort;
    }
    // A program started with standard error closed would get the port as
    // descriptor 2, and whatever it prints would go down the line to the
    // device. Keep the port clear of 0, 1 and 2.
    if (fd <= STDERR_FILENO) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int error = errno;
        ::close(fd);
        if (moved < 0) {
            fail_with(error);
            return kNoPort;
        }
        fd = moved;
    }
    // The operator's own terminal is never the device: writing frames to it
    // and leaving it raw would wreck the session the program runs in.
    // tcgetsid succeeds only on the caller's controlling terminal.
    if (::tcgetsid(fd) != -1) {
        ::close(fd);
        fail_with(EBUSY);
        return kNoPort;
    }
    // No sharing. TIOCEXCL keeps other processes out unless they are
    // privileged; the advisory lock also stops a privileged second user of
    // this library (and any tool that honours flock on ttys).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        fail_with(errno == EWOULDBLOCK ? EBUSY : errno);
        ::close(fd);
        return kNoPort;
    }
    ::ioctl(fd, TIOCEXCL);
    Port* port = new (std::nothrow) Port{fd, {}, 0, 0, {}, false};
    if (port == nullptr) {
        ::close(fd);
        fail_with(ENOMEM);
        return kNoPort;
    }
    return reinterpret_cast<PortHandle>(port);
}

bool configure_line(PortHandle port) {
    Port& p = port_of(port);
    const int fd = p.fd;
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        fail_with_errno();
        return false;
    }
    p.found = tio;
    p.found_saved = true;
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP | ICRNL | INLCR | IGNCR);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_cc[VMIN] = 1;  // with O_NONBLOCK: no data is EAGAIN, 0 is end of line
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        fail_with_errno();
        return false;
    }
    // DTR and RTS off. A pty has no modem lines and refuses (EINVAL/ENOTTY).
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIC, &lines);
    // The read and write time-outs live in read_byte and write_all.
    return true;
}

void purge(PortHandle port) {
    Port& p = port_of(port);
    p.head = p.tail = 0;
    ::tcflush(p.fd, TCIOFLUSH);
}

std::size_t bytes_waiting(PortHandle port) {
    const Port& p = port_of(port);
    int n = 0;
    if (::ioctl(p.fd, FIONREAD, &n) != 0 || n < 0) n = 0;
    return p.buffered() + static_cast<std::size_t>(n);
}

InputWait wait_for_input(PortHandle port, unsigned max_ms) {
    if (port_of(port).buffered() > 0) return InputWait::Ready;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    const short ev = poll_until(fd_of(port), POLLIN, deadline);
    if (ev == 0) return InputWait::TimedOut;
    if ((ev & (POLLHUP | POLLERR | POLLNVAL)) == 0) return InputWait::Ready;
    // A hung-up or closed port reports at once, every time (with POLLIN on
    // some drivers, though nothing can be read): sit out the rest.
    fail_with(EIO);
    ::usleep(static_cast<useconds_t>(remaining_ms(deadline)) * 1000u);
    return InputWait::HungUp;
}

ReadResult read_byte(PortHandle port, std::uint8_t& byte) {
    Port& p = port_of(port);
    if (p.buffered() > 0) {
        byte = p.buffer[p.head++];
        return ReadResult::Byte;
    }
    const int fd = p.fd;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
    for (;;) {
        const ssize_t n = ::read(fd, p.buffer, sizeof p.buffer);
        if (n > 0) {
            p.head = 1;
            p.tail = static_cast<std::size_t>(n);
            byte = p.buffer[0];
            return ReadResult::Byte;
        }
        if (n == 0) {  // ready but empty: the other end is gone
            fail_with(EIO);
            return ReadResult::Failed;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            fail_with_errno();
            return ReadResult::Failed;
        }
        const short ev = poll_until(fd, POLLIN, deadline);
        if (ev == 0) return ReadResult::TimedOut;
        if ((ev & POLLIN) == 0) {
            fail_with(EIO);
            return ReadResult::Failed;
        }
    }
}

bool write_all(PortHandle port, const std::uint8_t* data, std::size_t length) {
    const int fd = fd_of(port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            fail_with_errno();
            return false;
        }
        const short ev = poll_until(fd, POLLOUT, deadline);
        // Like a serial driver's write time-out: what went out went out.
        if (ev == 0) return true;
        if ((ev & POLLOUT) == 0) {
            fail_with(EIO);
            return false;
        }
    }
    return true;
}

void close_port(PortHandle port) {
    Port* p = &port_of(port);
    // Output still queued for the device is dropped rather than waited for:
    // a stuck line must not hang the close.
    if (p->found_saved) ::tcsetattr(p->fd, TCSANOW, &p->found);
    ::ioctl(p->fd, TIOCNXCL);  // the exclusive flag can outlive this descriptor
    ::close(p->fd);
    delete p;
}

void set_receiver_priority(std::thread&) {
    // Normal priority. The receiver sleeps in poll() and wakes the moment
    // input arrives, so a real-time class buys no latency; it would only let
    // a receiver that went wrong starve the whole machine.
}

int last_os_error() { return t_last_error; }

std::string describe_os_error(int code) {
    if (code == 0) return "no error";
    return std::strerror(code);
}

}  // namespace krm::platform
