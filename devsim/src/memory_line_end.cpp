#include <cerrno>
#include <system_error>

#include <sys/eventfd.h>
#include <unistd.h>

#include "line_end.h"
#include "memory_port.h"

namespace krm::devsim {
namespace {

// Rung on the library's writing thread after every write, so that the
// device's thread, which waits in poll, learns of input. The listener holds
// a share of it: a write that copied the listener just before the device
// let go of the line must not ring a descriptor that was closed and reused.
class Doorbell {
public:
    Doorbell() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~Doorbell() { ::close(fd_); }
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    int fd() const { return fd_; }
    void ring() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
    }
    void quiet() const {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(fd_, &count, sizeof count);
    }

private:
    const int fd_;
};

class MemoryLineEnd final : public LineEnd {
public:
    explicit MemoryLineEnd(std::shared_ptr<platform::MemoryLine> line)
        : line_(std::move(line)), bell_(std::make_shared<Doorbell>()) {
        line_->on_host_write([bell = bell_](const std::uint8_t*, std::size_t) { bell->ring(); });
        // Bytes the library wrote before the device came are input too.
        bell_->ring();
    }
    ~MemoryLineEnd() override { close(); }

    int poll_fd() const override { return bell_->fd(); }

    LineRead read(std::vector<std::uint8_t>& into) override {
        // Quieted before taking: a write after the take rings again, so no
        // input is left waiting without a ring.
        bell_->quiet();
        into = line_->take_from_host();
        return into.empty() ? LineRead::Nothing : LineRead::Bytes;
    }

    // The line's queue to the library has no limit: it takes everything.
    std::ptrdiff_t write(const std::uint8_t* data, std::size_t length) override {
        line_->send_to_host(data, length);
        return static_cast<std::ptrdiff_t>(length);
    }

    void close() override {
        if (closed_) return;
        closed_ = true;
        line_->on_host_write(nullptr);
        line_->hang_up();
    }

private:
    std::shared_ptr<platform::MemoryLine> line_;
    std::shared_ptr<Doorbell> bell_;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<LineEnd> memory_line_end(std::shared_ptr<platform::MemoryLine> line) {
    return std::make_unique<MemoryLineEnd>(std::move(line));
}

}  // namespace krm::devsim
