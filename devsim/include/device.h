// The simulated KRM4420 loader: the device side of the serial protocol on a
// pseudo-terminal or an in-memory line, with fault injection, line pacing and
// observability for tests.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fault.h"
#include "protocol.h"

namespace krm::platform {
class MemoryLine;  // memory_port.h
}

namespace krm::devsim {

// The protocol's numbers are the library's; how the device acts on them is
// its own, so that it can catch the library's mistakes.
inline constexpr std::uint32_t kFlashBase = protocol::kFlashBase;
inline constexpr std::uint32_t kAppOffset = protocol::kLoaderAreaSize;  // application area: from here to the flash end
inline constexpr std::uint32_t kIdOffset = protocol::kIdBlockOffset;    // the image's 16-byte ID block
inline constexpr std::uint32_t kIdSize = protocol::kIdBlockLength;
inline constexpr std::uint32_t kDefaultFlashSize = 1u << 20;
inline constexpr std::uint32_t kMaxReadLength = 2048;  // ReadMemory answers at most this many data bytes

// Status bytes of control answers: success is the protocol's, the refusals
// are this device's own.
inline constexpr std::uint8_t kStatusOk = protocol::kStatusOk;
inline constexpr std::uint8_t kStatusBadKey = 0x02;      // wrong unlock key or finish pattern
inline constexpr std::uint8_t kStatusNotAllowed = 0x03;  // not in update mode, or locked
inline constexpr std::uint8_t kStatusBadLength = 0x04;   // parameter count does not fit the command
inline constexpr std::uint8_t kStatusBadAddress = 0x05;  // write outside the application area and ID block

// Command numbers (group, command), as the tests spell them.
namespace cmd {
inline constexpr std::uint8_t kQuery = protocol::kGroupQuery;
inline constexpr std::uint8_t kControl = protocol::kGroupControl;
inline constexpr std::uint8_t kGetMode = protocol::query::kGetMode;
inline constexpr std::uint8_t kGetInfoRecord = protocol::query::kGetInfoRecord;
inline constexpr std::uint8_t kGetInfoText = protocol::query::kGetInfoText;
inline constexpr std::uint8_t kReadMemory = protocol::query::kReadMemory;
inline constexpr std::uint8_t kGetFinishStatus = protocol::query::kGetFinishStatus;
inline constexpr std::uint8_t kEnterUpdateMode = protocol::control::kEnterUpdateMode;
inline constexpr std::uint8_t kUnlock = protocol::control::kUnlock;
inline constexpr std::uint8_t kEraseFlash = protocol::control::kEraseFlash;
inline constexpr std::uint8_t kWriteMemory = protocol::control::kWriteMemory;
inline constexpr std::uint8_t kFinishUpdate = protocol::control::kFinishUpdate;
inline constexpr std::uint8_t kReboot = protocol::control::kReboot;
}  // namespace cmd

// "GetMode", "WriteMemory", ... or "?" for an unknown pair.
using protocol::command_name;

// The build's secrets (from the CMake cache), as bytes.
std::array<std::uint8_t, 6> default_unlock_key();
std::array<std::uint8_t, 16> default_finish_pattern();

struct Options {
    std::uint32_t flash_size = kDefaultFlashSize;  // at least 0x10000
    std::uint8_t initial_mode = 0;                 // 0 application, 1 update mode
    std::vector<std::uint8_t> preset;              // flash content from the flash base on; the rest is 0xFF
    // Whether the flash holds a finished update (Reboot then starts the
    // application); by default, whether the preset has an ID block.
    std::optional<bool> finished;
    std::array<std::uint8_t, 6> unlock_key = default_unlock_key();
    std::array<std::uint8_t, 16> finish_pattern = default_finish_pattern();
    // GetInfoRecord fields (8, 8, 16, 16, 16 bytes; longer texts are cut, shorter NUL-padded).
    std::array<std::string, 5> info_record = {"KRM4420", "LOADER", "1.0.0", "DEVSIM", "SN-0000-0001"};
    std::string info_text = "KRM4420 simulated loader 1.0";
    // Line rate for pacing both directions (10 bits per byte); 0: unpaced.
    std::uint32_t baud = 0;
    // The latency timer of a USB serial adapter between the device and the
    // host, in ms: what the device sends is held back until 62 bytes are
    // waiting or the timer runs out (usb_adapter.h); 0: no adapter.
    std::uint32_t latency_ms = 0;
    std::vector<Fault> faults;
    LineNoise noise;
    Chaos chaos;
    // The line the device serves. Null: a pseudo-terminal of its own, whose
    // slave slave_path() names. Set: this in-memory line, which a session
    // opens through the platform::MemoryPortOpener that made it; no pty is
    // made and slave_path() is empty. The device takes over the line's
    // host-write listener and hangs the line up when it closes it (one device
    // per line; a hung-up line stays down).
    std::shared_ptr<platform::MemoryLine> memory_line;
};

// One complete frame received from the library (start byte to end byte).
struct Request {
    std::vector<std::uint8_t> wire;  // as received, start and end byte included
    int decode_result = 0;           // krm::frame::kOk, or the decoder's negative code
    bool valid = false;              // decoded and address byte 0x03: the device acted on it
    std::uint8_t address = 0;
    std::uint8_t group = 0;
    std::uint8_t command = 0;
    std::vector<std::uint8_t> params;
    std::vector<std::uint8_t> answer;               // the loader's answer parameters, before any fault
    bool answered = false;                          // an answer (possibly faulted) was queued
    std::vector<FaultKind> faults;                  // the faults applied to it
    bool executed = false;                          // the command was carried out
    std::chrono::steady_clock::time_point arrived;  // when its last byte arrived (paced clock)
    // A held answer (hold): the place in requests() of the request whose
    // answer it went out just ahead of; empty while it is held.
    std::optional<std::size_t> sent_ahead_of;
};

struct Counters {
    std::uint64_t bytes_received = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t frames = 0;    // complete frames, valid or not
    std::uint64_t requests = 0;  // valid requests
    std::uint64_t bad_crc = 0;
    std::uint64_t bad_frame = 0;  // bad escape or too short
    std::uint64_t bad_address = 0;
    std::uint64_t overflows = 0;
    std::uint64_t unknown_commands = 0;
    std::uint64_t answers = 0;          // answers queued (faulted ones included)
    std::uint64_t answers_written = 0;  // answers whose last byte has been written (into the adapter, if any)
    std::uint64_t faults_applied = 0;
    std::uint64_t writes = 0;  // flash writes carried out
    std::uint64_t erases = 0;
    std::uint64_t reboots = 0;
};

// A consistent view of the device's state, for wait_until predicates.
struct Status {
    std::uint8_t mode = 0;
    bool unlocked = false;
    bool finished = false;
    bool line_open = true;
    Counters counters;
};

// The device. The constructor opens its line (a new pty, or the memory line
// it was given) and starts the device's thread; all public functions are
// thread-safe.
class Device {
public:
    explicit Device(Options options = {});
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Path of the pty's slave, for KRM4420_MCU_PORT; empty on a memory line.
    const std::string& slave_path() const;

    // Ends the thread promptly (pending output is dropped) and closes the line.
    void stop();
    // The line vanishes for the library: on a pty the device closes the
    // master and its own slave (EIO, hang-up), a memory line is hung up.
    // Waits until done.
    void close_line();
    bool line_open() const;

    // Queues bytes to the library as they are, behind pending answers.
    void send_raw(std::vector<std::uint8_t> bytes);

    void add_fault(const Fault& fault);
    void clear_faults();
    void set_noise(const LineNoise& noise);

    // Observability.
    std::vector<Request> requests() const;
    std::size_t request_count() const;  // complete frames received, valid or not
    Counters counters() const;
    Status status() const;
    std::vector<std::uint8_t> flash() const;
    std::uint8_t mode() const;
    bool unlocked() const;
    bool finished() const;

    // Direct state changes, as if from outside the protocol.
    void set_mode(std::uint8_t mode);
    void load_flash(std::uint32_t offset, const std::vector<std::uint8_t>& bytes);

    // Waits until at least n frames (valid or not) have been received.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
    // Waits until at least n valid requests of this group and command have been received.
    bool wait_for_command(std::uint8_t group, std::uint8_t command, std::size_t n,
                          std::chrono::milliseconds timeout) const;
    // Waits until pred(status()) holds; pred runs under the device's lock.
    bool wait_until(const std::function<bool(const Status&)>& pred, std::chrono::milliseconds timeout) const;

    // Called on the device's thread after each received frame, outside the lock.
    void on_request(std::function<void(const Request&)> callback);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace krm::devsim
