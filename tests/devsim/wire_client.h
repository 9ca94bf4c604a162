// The library's end of the line, reduced to what the device's tests need:
// open the pty slave (or a memory line), send a request frame, read answer
// frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame_codec.h"
#include "memory_port.h"

namespace krm::devsim::test {

struct Answer {
    std::uint8_t address = 0;
    std::uint8_t group = 0;
    std::uint8_t command = 0;
    std::vector<std::uint8_t> params;
};

class WireClient {
public:
    // The pty slave at `path`, opened as it is, in raw mode.
    explicit WireClient(const std::string& path);
    // The memory line `name` of `opener`, through the port the library uses.
    WireClient(platform::MemoryPortOpener& opener, const std::string& name);
    ~WireClient();
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    void send(std::uint8_t group, std::uint8_t command, const std::vector<std::uint8_t>& params = {});
    void send_bytes(const std::vector<std::uint8_t>& wire);

    // The next frame that decodes (bad ones are skipped and counted), or
    // nullopt when none comes within the time-out.
    std::optional<Answer> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    // Raw bytes that arrive within the time-out (until `count` bytes have come).
    std::vector<std::uint8_t> read_raw(std::size_t count, std::chrono::milliseconds timeout);

    // send + receive; the answer's status byte for control commands.
    std::optional<Answer> transact(std::uint8_t group, std::uint8_t command,
                                   const std::vector<std::uint8_t>& params = {},
                                   std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    // -4 when no answer comes in time, 0 for an answer without exactly one byte.
    int control(std::uint8_t command, const std::vector<std::uint8_t>& params = {},
                std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

    int bad_frames() const { return bad_frames_; }
    // True when a read reports the line gone (EIO or end of file).
    bool line_gone(std::chrono::milliseconds timeout);

    class End;

private:
    std::unique_ptr<End> end_;
    frame::Assembler assembler_;
    std::uint8_t body_[frame::kMaxRawBody] = {};
    int bad_frames_ = 0;
};

std::vector<std::uint8_t> le32(std::uint32_t v);
// The wire bytes of a frame with address 0x03.
std::vector<std::uint8_t> encode_frame(std::uint8_t group, std::uint8_t command,
                                       const std::vector<std::uint8_t>& params);
std::vector<std::uint8_t> write_params(std::uint32_t address, const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> read_params(std::uint32_t address, std::uint32_t length);

}  // namespace krm::devsim::test
