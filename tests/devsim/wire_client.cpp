/*
 * Plays the host's side of the line for the tests: it sends encoded frames and turns the bytes
 * that come back into answers. All traffic passes through an End, which is either a
 * pseudo-terminal or an in-memory port, and both report a read in the same three ways. Received
 * bytes feed an assembler that lives as long as the client, so a frame cut off by a timeout can be
 * completed by a later receive(). Raw reads and line_gone() bypass that assembler, so they belong
 * between frames, not inside one. A timeout is turned into one deadline at the start, so retries
 * do not extend it.
 */
#include "wire_client.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace krm::devsim::test {

using Clock = std::chrono::steady_clock;

// TimedOut means the line is quiet but still there; Gone covers both end of file and a failed
// read. line_gone() depends on this distinction.
enum class Got { Bytes, TimedOut, Gone };

// Where the client's bytes go and come from.
class WireClient::End {
public:
    // The client owns its End through a pointer to this base, so deleting it needs a virtual
    // destructor.
    virtual ~End() = default;
    // Returns after all bytes are written and throws when the line fails; there is no partial
    // result.
    virtual void write(const std::uint8_t* data, std::size_t length) = 0;
    // Up to `capacity` bytes into `buffer` (their count in `n`), waiting
    // until the deadline for the first.
    virtual Got read(std::uint8_t* buffer, std::size_t capacity, std::size_t& n, Clock::time_point deadline) = 0;
};

namespace {

// Clamped at 0 because poll() takes a negative timeout as waiting forever. Fractions are cut off,
// so 0.9 ms left counts as 0 and a read may end up to a millisecond early.
int ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The descriptor is non-blocking, so all waiting happens in poll(), where a time limit can be
// applied.
class PtyEnd final : public WireClient::End {
public:
    explicit PtyEnd(const std::string& path) {
        // O_NOCTTY keeps the terminal from becoming the test's controlling terminal, and O_CLOEXEC
        // keeps the descriptor out of programs the tests start.
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
        // Without raw mode the terminal layer would echo bytes, translate line ends and act on
        // control characters, all of which can occur inside a binary frame.
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
    ~PtyEnd() override { ::close(fd_); }

    void write(const std::uint8_t* data, std::size_t length) override {
        std::size_t done = 0;
        // A short write resumes at data + done. An interrupted call falls through both branches
        // and is simply tried again.
        while (done < length) {
            const ssize_t n = ::write(fd_, data + done, length - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                // The buffer is full: wait for room, then let the loop retry whether or not poll()
                // reported any.
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else if (n < 0 && errno != EINTR) {
                throw std::system_error(errno, std::generic_category(), "write");
            }
        }
    }

    Got read(std::uint8_t* buffer, std::size_t capacity, std::size_t& n, Clock::time_point deadline) override {
        n = 0;
        for (;;) {
            // Reading comes before the deadline check, so bytes that are already there are
            // returned even when the deadline has passed.
            const ssize_t r = ::read(fd_, buffer, capacity);
            if (r > 0) {
                n = static_cast<std::size_t>(r);
                return Got::Bytes;
            }
            // cfmakeraw() asks for at least one byte per read, so a quiet line gives EAGAIN, and 0
            // means that the other side has hung up.
            if (r == 0 || (errno != EAGAIN && errno != EINTR)) return Got::Gone;
            const int left = ms_until(deadline);
            if (left == 0) return Got::TimedOut;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, left);
        }
    }

private:
    int fd_ = -1;
};

class MemoryEnd final : public WireClient::End {
public:
    MemoryEnd(platform::MemoryPortOpener& opener, const std::string& name) {
        // Short single-byte waits, so that a read ends close to its deadline.
        opener.add(name)->set_read_timeout(std::chrono::milliseconds(5));
        platform::PortError error;
        port_ = opener.open(name, error);
        if (!port_) throw std::runtime_error(error.message);
    }

    void write(const std::uint8_t* data, std::size_t length) override {
        platform::PortError error;
        if (!port_->write_all(data, length, error)) throw std::runtime_error(error.message);
    }

    Got read(std::uint8_t* buffer, std::size_t capacity, std::size_t& n, Clock::time_point deadline) override {
        n = 0;
        for (;;) {
            // Waits for the first byte, then takes what is already waiting, up to capacity. The
            // capacity must be at least 1, since buffer[n] is filled before n is compared with it.
            switch (port_->read_byte(buffer[n])) {
                case platform::ReadResult::Byte:
                    ++n;
                    if (n == capacity || port_->bytes_waiting() == 0) return Got::Bytes;
                    continue;
                case platform::ReadResult::Failed:
                    // Bytes read before the failure are handed over first, so the tail of an
                    // answer is not lost.
                    return n > 0 ? Got::Bytes : Got::Gone;
                case platform::ReadResult::TimedOut:
                    if (n > 0) return Got::Bytes;
                    // The deadline is looked at after a read has timed out, so the short timeout
                    // set on the port bounds how late this returns.
                    if (Clock::now() >= deadline) return Got::TimedOut;
                    continue;
            }
        }
    }

private:
    std::unique_ptr<platform::SerialPort> port_;
};

}  // namespace

WireClient::WireClient(const std::string& path) : end_(std::make_unique<PtyEnd>(path)) {}

WireClient::WireClient(platform::MemoryPortOpener& opener, const std::string& name)
    : end_(std::make_unique<MemoryEnd>(opener, name)) {}

// Defined here because End is incomplete in the header, and unique_ptr needs the full type to
// delete it.
WireClient::~WireClient() = default;

std::vector<std::uint8_t> encode_frame(std::uint8_t group, std::uint8_t command,
                                       const std::vector<std::uint8_t>& params) {
    std::vector<std::uint8_t> body{frame::kAddress, group, command};
    body.insert(body.end(), params.begin(), params.end());
    // Taken before the extra byte is appended, so the buffer passed to encode() is one byte longer
    // than the length it is told.
    const std::size_t length = body.size();
    body.push_back(0);
    // Sized for the worst case and then cut to what encode() really wrote. A single parameter byte
    // with nothing to escape makes a frame of 7 bytes.
    std::vector<std::uint8_t> out(frame::max_encoded_size(length));
    out.resize(frame::encode(body.data(), length, out.data()));
    return out;
}

void WireClient::send(std::uint8_t group, std::uint8_t command, const std::vector<std::uint8_t>& params) {
    send_bytes(encode_frame(group, command, params));
}

void WireClient::send_bytes(const std::vector<std::uint8_t>& wire) {
    end_->write(wire.data(), wire.size());
}

// Returns fewer bytes than asked for when time runs out or the line goes, so callers check the
// size. It never takes more than count, which lets a test read an answer in pieces.
std::vector<std::uint8_t> WireClient::read_raw(std::size_t count, std::chrono::milliseconds timeout) {
    std::vector<std::uint8_t> out;
    const auto deadline = Clock::now() + timeout;
    while (out.size() < count) {
        std::uint8_t buf[4096];
        std::size_t n = 0;
        if (end_->read(buf, std::min(sizeof buf, count - out.size()), n, deadline) != Got::Bytes) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

std::optional<Answer> WireClient::receive(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // One byte at a time, so that whatever follows a complete frame stays on the line for the
        // next call.
        std::uint8_t b = 0;
        std::size_t n = 0;
        if (end_->read(&b, 1, n, deadline) != Got::Bytes) return std::nullopt;
        if (assembler_.push(b) != frame::Assembler::Step::Complete) continue;
        frame::Decoded d;
        // A frame that does not decode is counted and skipped, and the wait goes on under the same
        // deadline.
        if (frame::decode(assembler_.raw(), assembler_.raw_length(), body_, d) != frame::kOk) {
            ++bad_frames_;
            continue;
        }
        return Answer{d.address, d.group, d.command, {d.params, d.params + d.param_count}};
    }
}

// Returns the next good frame whatever its group and command, so a late answer to an earlier
// request would be taken for this one.
std::optional<Answer> WireClient::transact(std::uint8_t group, std::uint8_t command,
                                           const std::vector<std::uint8_t>& params, std::chrono::milliseconds timeout) {
    send(group, command, params);
    return receive(timeout);
}

int WireClient::control(std::uint8_t command, const std::vector<std::uint8_t>& params,
                        std::chrono::milliseconds timeout) {
    const auto a = transact(frame::kGroupControl, command, params, timeout);
    // Outside the range of a byte, so no answer at all cannot be mistaken for a result. An answer
    // without exactly one parameter gives 0, the same as a parameter byte of 0.
    if (!a) return -4;
    if (a->params.size() != 1) return 0;
    return a->params[0];
}

// Reads and throws away whatever still arrives until the line goes or time runs out, so pending
// answers are lost.
bool WireClient::line_gone(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::uint8_t b = 0;
        std::size_t n = 0;
        const Got got = end_->read(&b, 1, n, deadline);
        if (got != Got::Bytes) return got == Got::Gone;
    }
}

// Low byte first: 0x08010000 becomes 00 00 01 08.
std::vector<std::uint8_t> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// Address, byte count, then the data: three bytes make 11 bytes of parameters, with 03 00 00 00 as
// the count.
std::vector<std::uint8_t> write_params(std::uint32_t address, const std::vector<std::uint8_t>& data) {
    auto p = le32(address);
    const auto c = le32(static_cast<std::uint32_t>(data.size()));
    p.insert(p.end(), c.begin(), c.end());
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// Always 8 bytes; a length of 1024 is sent as 00 04 00 00 after the address.
std::vector<std::uint8_t> read_params(std::uint32_t address, std::uint32_t length) {
    auto p = le32(address);
    const auto l = le32(length);
    p.insert(p.end(), l.begin(), l.end());
    return p;
}

}  // namespace krm::devsim::test
