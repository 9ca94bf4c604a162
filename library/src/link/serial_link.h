// The serial link: one open port and the receiver thread that turns the
// device's bytes into frames. It sends frames for the commands layer and
// hands every decoded answer addressed to us to the sink registered with it;
// it never calls up into the layers above.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "KRM4420_MCU_Update.h"
#include "frame_codec.h"
#include "manual_reset_event.h"
#include "serial_port.h"

namespace krm {

// Receives each answer: a frame with our address byte, decoded and checked.
// Called on the receiver thread, one frame at a time; params holds 4096
// bytes, zero beyond count.
class AnswerSink {
public:
    virtual ~AnswerSink() = default;
    virtual void on_answer(std::uint8_t group, std::uint8_t command, const std::uint8_t* params,
                           std::uint32_t count) = 0;
};

// Sees every frame that crosses the line, for a protocol trace. Called on
// the thread that sent or received it; must be quick and must not call into
// the link.
class FrameObserver {
public:
    virtual ~FrameObserver() = default;
    virtual void on_sent(const std::uint8_t* wire, std::size_t length) = 0;
    // decode_result: frame::kOk, or why the frame was dropped (frame::kBadCrc,
    // ...). wire holds the whole frame, start and end byte included.
    virtual void on_received(const std::uint8_t* wire, std::size_t length, int decode_result) = 0;
};

class SerialLink {
public:
    static constexpr std::int32_t kConnected = MCU_UPDATE_CONNECTED;
    static constexpr std::int32_t kThreadFailed = MCU_UPDATE_CONNECT_THREAD_FAILED;

    explicit SerialLink(AnswerSink& sink, std::chrono::milliseconds receiver_start_limit);
    ~SerialLink();
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    // Takes an open, configured port: purges it, starts the receiver and
    // waits (up to the start limit) for it to come up. kConnected, or
    // kThreadFailed with the port closed again. A port held before is
    // detached first.
    std::int32_t attach(std::unique_ptr<platform::SerialPort> port);
    // Stops the receiver, then closes the port (in that order: a closed
    // descriptor's number is reused at once, and a receiver still reading it
    // would read whatever it means next).
    void detach();

    bool has_port() const { return port_.load(std::memory_order_acquire) != nullptr; }
    bool receiver_running() const;

    // Writes one whole frame. False when no port is attached or the write
    // failed; the failure is kept for trouble().
    bool send(const std::uint8_t* frame, std::size_t length);

    // Waits for a response event: 1 set in time, -1 no port, -4 time-out.
    std::int32_t wait_for(ManualResetEvent& event, std::chrono::milliseconds timeout) const;

    // What went wrong on the port since it was attached: the last failed
    // write, and the last failed read or hang-up the receiver met.
    struct Trouble {
        platform::PortError write;
        platform::PortError read;
    };
    Trouble trouble() const;

    // Counts since the link was made, which a transaction takes before its
    // request and after its wait: frames dropped as corrupt (bad CRC, bad
    // escape, too long), and reads that failed or found the line hung up.
    struct Counts {
        std::uint32_t corrupt_frames = 0;
        std::uint32_t read_failures = 0;
    };
    Counts counts() const;

    // Waits until no byte has arrived for `quiet`, or `limit` has passed,
    // whichever comes first. True when the line fell quiet.
    bool wait_for_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) const;

    // Frames are shown to the observer from now on (nullptr: none).
    void set_observer(FrameObserver* observer) { observer_.store(observer, std::memory_order_release); }

private:
    enum RunState : std::uint8_t { kNotStarted = 0, kRunning = 1, kStopRequested = 2 };

    void run();
    void receive_step();
    int read_frame(frame::Decoded& decoded);
    bool running() const { return run_state_.load(std::memory_order_acquire) == kRunning; }
    void pause_after(platform::ReadResult result);
    void note_input();
    void note_read_failure();
    void stop_receiver();

    AnswerSink& sink_;
    const std::chrono::milliseconds receiver_start_limit_;

    // The port is replaced only while no receiver runs; the receiver and the
    // requester read it through the atomic.
    std::unique_ptr<platform::SerialPort> owned_port_;
    std::atomic<platform::SerialPort*> port_{nullptr};
    std::atomic<std::uint8_t> run_state_{kNotStarted};
    std::thread receiver_;
    std::atomic<FrameObserver*> observer_{nullptr};

    // When the receiver last took a byte off the line (steady clock ticks).
    std::atomic<std::chrono::steady_clock::rep> last_input_{0};
    mutable std::mutex trouble_mutex_;
    Trouble trouble_;
    std::atomic<std::uint32_t> corrupt_frames_{0};
    std::atomic<std::uint32_t> read_failures_{0};

    // The receiver's own buffers: one frame at a time.
    frame::Assembler assembler_;
    std::uint8_t body_[frame::kMaxRawBody] = {};
    std::uint8_t params_[frame::kMaxRawBody] = {};
    std::uint8_t wire_[frame::kMaxRawBody + 2] = {};
};

}  // namespace krm
