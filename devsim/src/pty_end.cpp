#include <cerrno>
#include <vector>

#include <unistd.h>

#include "line_end.h"
#include "pty.h"

namespace krm::devsim {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

class PtyEnd final : public LineEnd {
public:
    PtyEnd() : pty_(open_pty()) {}
    ~PtyEnd() override { close_pty(pty_); }

    int poll_fd() const override { return pty_.master; }

    LineRead read(std::vector<std::uint8_t>& into) override {
        const ssize_t n = ::read(pty_.master, chunk_.data(), chunk_.size());
        into.assign(chunk_.data(), chunk_.data() + (n > 0 ? n : 0));
        if (n > 0) return LineRead::Bytes;
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return LineRead::Nothing;
        // Cannot happen while the device holds its own slave; if it does,
        // the line is gone.
        return LineRead::Gone;
    }

    std::ptrdiff_t write(const std::uint8_t* data, std::size_t length) override {
        const ssize_t n = ::write(pty_.master, data, length);
        if (n >= 0) return n;
        return errno == EAGAIN || errno == EINTR ? 0 : -1;
    }

    void close() override { close_pty(pty_); }

    std::string port_path() const override { return pty_.slave_path; }

private:
    Pty pty_;
    // Read into a buffer of its own, so that a read costs what arrived, not
    // the chunk: on a paced line most reads bring a byte or two.
    std::vector<std::uint8_t> chunk_ = std::vector<std::uint8_t>(kReadChunk);
};

}  // namespace

std::unique_ptr<LineEnd> open_pty_end() {
    return std::make_unique<PtyEnd>();
}

}  // namespace krm::devsim
