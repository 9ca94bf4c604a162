// Wire format of the loader protocol: start byte, escaped body, end byte.
// Pure byte work: nothing here touches a port, a thread or a lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol.h"

namespace krm::frame {

inline constexpr std::uint8_t kStart = 0xF1;
inline constexpr std::uint8_t kEnd = 0xF2;
inline constexpr std::uint8_t kEscape = 0xF0;
inline constexpr std::uint8_t kAddress = protocol::kAddress;
inline constexpr std::uint8_t kGroupQuery = protocol::kGroupQuery;
inline constexpr std::uint8_t kGroupControl = protocol::kGroupControl;

inline constexpr std::size_t kShortBuffer = 128;  // every request but WriteMemory
inline constexpr std::size_t kLongBuffer = 4096;  // WriteMemory, and every receive buffer
inline constexpr std::size_t kMaxRawBody = 4096;

// Results of assembly and decoding.
inline constexpr int kOk = 1;
inline constexpr int kBadEscapeOrShort = -7;
inline constexpr int kBadCrc = -8;
inline constexpr int kOverflow = -9;

// CRC-8, polynomial 0x5A, MSB first, init 0, no reflection, no final XOR.
std::uint8_t crc8(const std::uint8_t* data, std::int32_t length);

// Longest frame a body of body_length bytes (CRC excluded) can encode to.
constexpr std::size_t max_encoded_size(std::size_t body_length) {
    return 2 * (body_length + 1) + 2;
}

// Appends the CRC to body[0..body_length) (so body must have room for one
// more byte) and writes start byte, escaped body and end byte to out.
// Returns the number of bytes to send. The caller guarantees that out holds
// max_encoded_size(body_length) bytes.
std::size_t encode(std::uint8_t* body, std::size_t body_length, std::uint8_t* out);

// A decoded frame. params points into the decoder's body buffer.
struct Decoded {
    std::uint8_t address = 0;
    std::uint8_t group = 0;
    std::uint8_t command = 0;
    const std::uint8_t* params = nullptr;
    std::uint32_t param_count = 0;
};

// Unescapes raw[0..raw_length) into body (kMaxRawBody bytes) and checks it.
// Returns kOk with out filled, kBadEscapeOrShort or kBadCrc. A lone escape
// byte at the very end of the raw body is rejected with kBadEscapeOrShort.
int decode(const std::uint8_t* raw, std::size_t raw_length, std::uint8_t* body, Decoded& out);

// Collects the raw body of one frame from single bytes: hunting for a start
// byte, then collecting until the end byte. A further start byte restarts
// collection; more than kMaxRawBody raw bytes is an overflow.
class Assembler {
public:
    enum class Step { Hunting, Collecting, Complete, Overflow };

    // Feeds one byte. Complete: raw()/raw_length() hold the raw body until the
    // next push. Overflow: the frame is abandoned. After either, the next push
    // starts hunting again.
    Step push(std::uint8_t byte);

    void reset() {
        state_ = State::Hunting;
        length_ = 0;
    }
    bool collecting() const { return state_ == State::Collecting; }
    const std::uint8_t* raw() const { return raw_; }
    std::size_t raw_length() const { return length_; }

private:
    enum class State { Hunting, Collecting };
    State state_ = State::Hunting;
    std::size_t length_ = 0;
    std::uint8_t raw_[kMaxRawBody] = {};
};

}  // namespace krm::frame
