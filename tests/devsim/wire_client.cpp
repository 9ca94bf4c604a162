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

WireClient::WireClient(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd_, TCSANOW, &tio);
}

WireClient::~WireClient() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::uint8_t> encode_frame(std::uint8_t group, std::uint8_t command,
                                       const std::vector<std::uint8_t>& params) {
    std::vector<std::uint8_t> body{frame::kAddress, group, command};
    body.insert(body.end(), params.begin(), params.end());
    const std::size_t length = body.size();
    body.push_back(0);
    std::vector<std::uint8_t> out(frame::max_encoded_size(length));
    out.resize(frame::encode(body.data(), length, out.data()));
    return out;
}

void WireClient::send(std::uint8_t group, std::uint8_t command, const std::vector<std::uint8_t>& params) {
    send_bytes(encode_frame(group, command, params));
}

void WireClient::send_bytes(const std::vector<std::uint8_t>& wire) {
    std::size_t done = 0;
    while (done < wire.size()) {
        const ssize_t n = ::write(fd_, wire.data() + done, wire.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else if (n < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "write");
        }
    }
}

std::vector<std::uint8_t> WireClient::read_raw(std::size_t count, std::chrono::milliseconds timeout) {
    std::vector<std::uint8_t> out;
    const auto deadline = Clock::now() + timeout;
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        std::uint8_t buf[4096];
        const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, count - out.size()));
        if (n > 0) out.insert(out.end(), buf, buf + n);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    return out;
}

std::optional<Answer> WireClient::receive(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::uint8_t b = 0;
        const ssize_t n = ::read(fd_, &b, 1);
        if (n == 1) {
            if (assembler_.push(b) != frame::Assembler::Step::Complete) continue;
            frame::Decoded d;
            if (frame::decode(assembler_.raw(), assembler_.raw_length(), body_, d) != frame::kOk) {
                ++bad_frames_;
                continue;
            }
            return Answer{d.address, d.group, d.command, {d.params, d.params + d.param_count}};
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

std::optional<Answer> WireClient::transact(std::uint8_t group, std::uint8_t command,
                                           const std::vector<std::uint8_t>& params, std::chrono::milliseconds timeout) {
    send(group, command, params);
    return receive(timeout);
}

int WireClient::control(std::uint8_t command, const std::vector<std::uint8_t>& params,
                        std::chrono::milliseconds timeout) {
    const auto a = transact(frame::kGroupControl, command, params, timeout);
    if (!a) return -4;
    if (a->params.size() != 1) return 0;
    return a->params[0];
}

bool WireClient::line_gone(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::uint8_t b = 0;
        const ssize_t n = ::read(fd_, &b, 1);
        if (n == 0 || (n < 0 && errno == EIO)) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

std::vector<std::uint8_t> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

std::vector<std::uint8_t> write_params(std::uint32_t address, const std::vector<std::uint8_t>& data) {
    auto p = le32(address);
    const auto c = le32(static_cast<std::uint32_t>(data.size()));
    p.insert(p.end(), c.begin(), c.end());
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

std::vector<std::uint8_t> read_params(std::uint32_t address, std::uint32_t length) {
    auto p = le32(address);
    const auto l = le32(length);
    p.insert(p.end(), l.begin(), l.end());
    return p;
}

}  // namespace krm::devsim::test
