// POSIX serial port: termios raw mode, poll-based one-byte reads.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "krm4420/ports.h"
#include "low_latency.h"
#include "port_error_posix.h"
#include "port_names.h"
#include "serial_port.h"

namespace krm::platform {
namespace {

using posix::DriverSerialFlags;
using posix::Operation;
using posix::port_error;
using posix::turn_off_low_latency;
using posix::turn_on_low_latency;
using Clock = std::chrono::steady_clock;

constexpr int kReadTimeoutMs = 600;  // 100 ms per byte + 500 ms, for one byte
constexpr int kWriteTimeoutMs = 1500;

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for events on fd until the deadline. Returns revents, 0 on time-out,
// POLLERR when poll itself fails.
short poll_until(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r > 0) return p.revents;
        if (r == 0) return 0;
        if (errno != EINTR) return POLLERR;
    }
}

// An open port: its descriptor, and what has been read from the line but not
// yet handed out. The link takes the line one byte per read; fetching what is
// there in one system call and handing it out a byte at a time gives the same
// bytes in the same order, at a fraction of the cost (a 1 KiB answer would
// otherwise take a thousand system calls).
class PosixSerialPort final : public SerialPort {
public:
    PosixSerialPort(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    ~PosixSerialPort() override {
        // The line goes back as it was found: a port is shared with other
        // programs (a terminal program, a modem), and a line left raw at
        // 115200 surprises them. Output still queued is dropped rather than
        // waited for, so a stuck line cannot hang the close.
        if (low_latency_turned_on_) {
            DriverSerialFlags flags(fd_);
            turn_off_low_latency(flags);
        }
        if (found_saved_) ::tcsetattr(fd_, TCSANOW, &found_);
        ::ioctl(fd_, TIOCNXCL);  // the exclusive flag can outlive this descriptor
        ::close(fd_);
    }

    bool configure_line(PortError& error) override {
        termios tio{};
        if (::tcgetattr(fd_, &tio) != 0) {
            error = port_error(errno, Operation::Configure, path_);
            return false;
        }
        found_ = tio;
        found_saved_ = true;
        ::cfmakeraw(&tio);
        tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
        tio.c_cflag |= CS8 | CLOCAL | CREAD;
        tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP | ICRNL | INLCR | IGNCR);
        tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tio.c_cc[VMIN] = 1;  // with O_NONBLOCK: no data is EAGAIN, 0 is end of line
        tio.c_cc[VTIME] = 0;
        ::cfsetispeed(&tio, B115200);
        ::cfsetospeed(&tio, B115200);
        if (::tcsetattr(fd_, TCSANOW, &tio) != 0) {
            error = port_error(errno, Operation::Configure, path_);
            return false;
        }
        // DTR and RTS off. A pty has no modem lines and refuses (EINVAL/ENOTTY).
        int lines = TIOCM_DTR | TIOCM_RTS;
        ::ioctl(fd_, TIOCMBIC, &lines);
        // Every block waits for a short answer, which a USB adapter would
        // otherwise hold back until its latency timer runs out.
        DriverSerialFlags flags(fd_);
        low_latency_turned_on_ = low_latency_turned_on_ || turn_on_low_latency(flags);
        // The read and write time-outs live in read_byte and write_all.
        return true;
    }

    void purge() override {
        head_ = tail_ = 0;
        drained_ = false;
        ::tcflush(fd_, TCIOFLUSH);
    }

    std::size_t bytes_waiting() override {
        int n = 0;
        if (::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) n = 0;
        return buffered() + static_cast<std::size_t>(n);
    }

    InputWait wait_for_input(unsigned max_ms) override {
        if (buffered() > 0) return InputWait::Ready;
        const auto deadline = Clock::now() + std::chrono::milliseconds(max_ms);
        const short ev = poll_until(fd_, POLLIN, deadline);
        if (ev == 0) return InputWait::TimedOut;
        if ((ev & (POLLHUP | POLLERR | POLLNVAL)) == 0) return InputWait::Ready;
        // A hung-up or closed port reports at once, every time (with POLLIN on
        // some drivers, though nothing can be read): sit out the rest.
        read_failure_ = port_error(EIO, Operation::Read, path_);
        ::usleep(static_cast<useconds_t>(remaining_ms(deadline)) * 1000u);
        return InputWait::HungUp;
    }

    ReadResult read_byte(std::uint8_t& byte) override {
        if (buffered() > 0) {
            byte = buffer_[head_++];
            return ReadResult::Byte;
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
        // A read that came back short emptied the driver's queue: the next
        // byte is still on its way, so wait for it before reading again. On
        // a paced line a frame arrives in hundreds of small pieces, and the
        // read that could only say EAGAIN would be a third of the receiver's
        // system calls.
        bool ask_first = drained_;
        for (;;) {
            if (ask_first) {
                const short ev = poll_until(fd_, POLLIN, deadline);
                if (ev == 0) return ReadResult::TimedOut;
                if ((ev & POLLIN) == 0) return failed(EIO);
            }
            const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
            if (n > 0) {
                head_ = 1;
                tail_ = static_cast<std::size_t>(n);
                drained_ = tail_ < sizeof buffer_;
                byte = buffer_[0];
                return ReadResult::Byte;
            }
            if (n == 0) return failed(EIO);  // ready but empty: the other end is gone
            if (errno == EINTR) {
                ask_first = false;
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) return failed(errno);
            ask_first = true;
        }
    }

    bool write_all(const std::uint8_t* data, std::size_t length, PortError& error) override {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = ::write(fd_, data + done, length - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                error = port_error(errno, Operation::Write, path_);
                return false;
            }
            const short ev = poll_until(fd_, POLLOUT, deadline);
            // Like a serial driver's write time-out: what went out went out.
            if (ev == 0) return true;
            if ((ev & POLLOUT) == 0) {
                error = port_error(EIO, Operation::Write, path_);
                return false;
            }
        }
        return true;
    }

    PortError read_failure() const override { return read_failure_; }

private:
    std::size_t buffered() const { return tail_ - head_; }

    ReadResult failed(int code) {
        read_failure_ = port_error(code, Operation::Read, path_);
        return ReadResult::Failed;
    }

    const int fd_;
    const std::string path_;
    termios found_{};
    bool found_saved_ = false;
    bool low_latency_turned_on_ = false;  // by this port, which turns it off as it closes
    PortError read_failure_;
    std::uint8_t buffer_[4096] = {};
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    bool drained_ = false;  // the last read took all the driver had
};

// When other programs hold the port: a Busy error that names them, and true.
bool name_holders(const std::string& path, PortError& error) {
    const std::vector<std::string> holders = ports::other_holders(path);
    if (holders.empty()) return false;
    std::string names;
    for (const std::string& h : holders) names += (names.empty() ? "" : ", ") + h;
    error = {PortError::Kind::Busy, EBUSY, path + " is in use by " + names};
    return true;
}

class PosixPortOpener final : public PortOpener {
public:
    std::unique_ptr<SerialPort> open(const std::string& name, PortError& error) override {
        const std::string path = port_names::posix_path(name);
        if (path.empty()) {
            error = {PortError::Kind::BadName, 0, name + ": no such serial port (COM1 to COM256 name one)"};
            return nullptr;
        }
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error = port_error(errno, Operation::Open, path);
            return nullptr;
        }
        // A program started with standard error closed would get the port as
        // descriptor 2, and whatever it prints would go down the line to the
        // device. Keep the port clear of 0, 1 and 2.
        if (fd <= STDERR_FILENO) {
            const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            const int code = errno;
            ::close(fd);
            if (moved < 0) {
                error = port_error(code, Operation::Open, path);
                return nullptr;
            }
            fd = moved;
        }
        // The operator's own terminal is never the device: writing frames to
        // it and leaving it raw would wreck the session the program runs in.
        // tcgetsid succeeds only on the caller's controlling terminal.
        if (::tcgetsid(fd) != -1) {
            ::close(fd);
            error = {PortError::Kind::OwnTerminal, 0, path + ": this program's own terminal, not a device's port"};
            return nullptr;
        }
        // No sharing. TIOCEXCL keeps other processes out unless they are
        // privileged; the advisory lock also stops a privileged second user
        // of this library (and any tool that honours flock on ttys).
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            error = port_error(errno == EWOULDBLOCK ? EBUSY : errno, Operation::Open, path);
            ::close(fd);
            if (error.kind == PortError::Kind::Busy) name_holders(path, error);
            return nullptr;
        }
        ::ioctl(fd, TIOCEXCL);
        // TIOCEXCL keeps out who comes later; a program that opened the port
        // before (a terminal program, a forgotten cat) would read the board's
        // answers away from this one, and an update would fail after its
        // erase. Refused before anything is sent.
        if (name_holders(path, error)) {
            ::close(fd);
            return nullptr;
        }
        std::unique_ptr<SerialPort> port(new (std::nothrow) PosixSerialPort(fd, path));
        if (!port) {
            ::close(fd);
            error = port_error(ENOMEM, Operation::Open, path);
        }
        return port;
    }
};

}  // namespace

std::unique_ptr<PortOpener> os_port_opener() {
    return std::make_unique<PosixPortOpener>();
}

void set_receiver_priority(std::thread&) {
    // Normal priority. The receiver sleeps in poll() and wakes the moment
    // input arrives, so a real-time class buys no latency; it would only let
    // a receiver that went wrong starve the whole machine.
}

}  // namespace krm::platform
