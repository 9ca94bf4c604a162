/*
 * Polls a serial port to learn when a board arrives, when it leaves and which board is there. Each
 * look opens the port, asks over it and closes it again, so no connection is held between looks or
 * on return. Both waiting loops ask the interrupt callback once per round, before touching the
 * port.
 */
#include "board_presence.h"

#include <chrono>
#include <thread>

#include "lab.h"
#include "protocol.h"

namespace krm::cli {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often a station looks at a port.
constexpr auto kLookInterval = 500ms;

// Reads the error that connect left in the session, so call it straight after a failed connect.
bool port_vanished(const Session& session) {
    using Kind = krm::platform::PortError::Kind;
    const Kind kind = session.connect_error().kind;
    return kind == Kind::NotFound || kind == Kind::Gone;
}

bool answers_get_mode(Session& session) {
    std::int32_t mode = 0;
    return session.commands().get_mode(&mode) == protocol::kCommandOk;
}

std::string serial_of_connected(Session& session) {
    const auto record = lab::info_record(session);
    return record ? (*record)[lab::kSerialField] : std::string();
}

}  // namespace

bool wait_for_board(Session& session, const std::string& port, std::optional<double> limit_seconds,
                    const std::function<bool()>& interrupted) {
    const auto t0 = Clock::now();
    for (;;) {
        if (interrupted()) return false;
        if (session.connect(port) == Session::kConnected) {
            const bool answers = answers_get_mode(session);
            session.disconnect();
            if (answers) return true;
        }
        // Tested after the look, so a limit of 0 still gives the port one try.
        if (limit_seconds && std::chrono::duration<double>(Clock::now() - t0).count() >= *limit_seconds) return false;
        std::this_thread::sleep_for(kLookInterval);
    }
}

Departure wait_for_departure(Session& session, const std::string& port, const std::string& serial,
                             const std::function<bool()>& interrupted) {
    int silent = 0;
    while (!interrupted()) {
        if (session.connect(port) != Session::kConnected) {
            if (port_vanished(session)) return Departure::PortGone;
            ++silent;  // there, but not to be opened now: as good as unanswered
        } else {
            const bool answers = answers_get_mode(session);
            // A board put in faster than a poll: it answers as the last one
            // did, but it is another.
            const std::string now = answers && !serial.empty() ? serial_of_connected(session) : std::string();
            session.disconnect();
            // A serial missing on either side proves nothing, so it is not taken for a swap.
            if (!now.empty() && now != serial) return Departure::Swapped;
            // Only an unbroken run counts: silent, silent, answer, silent leaves 1, not 3.
            silent = answers ? 0 : silent + 1;
        }
        if (silent >= kSilentPollsForGone) return Departure::Silent;
        std::this_thread::sleep_for(kLookInterval);
    }
    return Departure::Interrupted;
}

// Empty covers both a port that did not open and a board that gave no record.
std::string serial_on_port(Session& session, const std::string& port) {
    if (session.connect(port) != Session::kConnected) return {};
    const std::string serial = serial_of_connected(session);
    session.disconnect();
    return serial;
}

}  // namespace krm::cli
