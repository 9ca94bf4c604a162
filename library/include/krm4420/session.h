// One device session: everything the library keeps for one board. The port
// (opened through an injected opener), the receiver thread, the response
// slots and the link lock, the image, both pass cursors, and the time-outs
// and waits. The fourteen exports drive one process-wide session; programs
// and tests make as many as they need, one per board.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KRM4420_MCU_Update.h"
#include "commands.h"
#include "firmware_image.h"
#include "serial_link.h"
#include "serial_port.h"
#include "update_passes.h"

namespace krm {

// Every time-out and wait of a session. The defaults are the loader's; tests
// that are about logic rather than timing shorten them.
struct SessionTimings {
    CommandTimeouts commands;
    PassWaits waits;
    std::chrono::milliseconds receiver_start = protocol::kReceiverStartLimit;
};

class Session {
public:
    static constexpr std::int32_t kConnected = MCU_UPDATE_CONNECTED;
    static constexpr std::int32_t kPortFailed = MCU_UPDATE_CONNECT_PORT_FAILED;
    static constexpr std::int32_t kThreadFailed = MCU_UPDATE_CONNECT_THREAD_FAILED;

    explicit Session(std::unique_ptr<platform::PortOpener> opener = platform::os_port_opener(),
                     SessionTimings timings = {});
    // Disconnects: a session never leaves its receiver running.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens and configures the port, purges it, starts the receiver and waits
    // up to the start limit for it to come up. Without a name: the port
    // that KRM4420_MCU_PORT names, else COM6. The port held before is closed
    // first, its receiver stopped before that. kConnected, kPortFailed (why:
    // connect_error()) or kThreadFailed.
    std::int32_t connect(const std::string& port = {});
    // Stops the receiver, closes the port, frees the image.
    void disconnect();
    bool connected() const { return link_.has_port(); }
    const platform::PortError& connect_error() const { return connect_error_; }

    FirmwareImage& image() { return image_; }
    const FirmwareImage& image() const { return image_; }
    Commands& commands() { return commands_; }
    UpdatePasses& passes() { return passes_; }

    // Before a failed request is made again: waits until the line has been
    // quiet for `quiet` (at most `limit`), then forgets every answer that came
    // meanwhile, so that a late answer to the failed request cannot complete
    // the next one.
    void discard_late_answers(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);
    // The same with the waits the session's answer time-out sets: a quarter
    // of it to fall quiet (500 ms for the loader's 2 s: a late answer comes
    // within a fraction of a second of its time-out), at most two and a half
    // times it (a line that never falls quiet, noise, is given up on).
    void discard_late_answers();

    // What went wrong on the port since the connect.
    SerialLink::Trouble port_trouble() const { return link_.trouble(); }

    // Shows every frame sent and received to the observer (nullptr: none).
    void set_frame_observer(FrameObserver* observer) { link_.set_observer(observer); }

    const SessionTimings& timings() const { return timings_; }

private:
    const SessionTimings timings_;
    std::unique_ptr<platform::PortOpener> opener_;
    platform::PortError connect_error_;
    SerialLink link_;
    Commands commands_;
    FirmwareImage image_;
    UpdatePasses passes_;
};

}  // namespace krm
