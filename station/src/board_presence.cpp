/*
 * Polls a port by connecting, probing and disconnecting, to tell when a board arrives, leaves or
 * is exchanged for another. A connect result that tests true means failure. Whatever a poll opens
 * it closes again before it returns or sleeps, so callers get the session back unconnected.
 */
#include "krm4420/board_presence.h"

#include <chrono>
#include <thread>

#include "protocol.h"

namespace krm::station {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Only meaningful right after a failed connect, whose error it reads.
bool port_vanished(const Session& session) {
    using Kind = krm::platform::PortError::Kind;
    const Kind kind = session.connect_error().kind;
    return kind == Kind::NotFound || kind == Kind::Gone;
}

// Needs an open connection and leaves it open; an unreadable record gives an empty string.
std::string serial_of_connected(Session& session) {
    const auto record = session.info_record();
    return record ? (*record)[DeviceInfo::kSerialField] : std::string();
}

}  // namespace

bool wait_for_board(Session& session, const std::string& port, std::optional<double> limit_seconds,
                    const std::function<bool()>& interrupted) {
    const auto t0 = Clock::now();
    for (;;) {
        if (interrupted()) return false;
        if (!session.connect(port)) {
            const bool answers = session.probe();
            session.disconnect();
            if (answers) return true;
        }
        // Checked after the look, so a limit of 0 still polls once.
        if (limit_seconds && std::chrono::duration<double>(Clock::now() - t0).count() >= *limit_seconds) return false;
        std::this_thread::sleep_for(session.timings().presence_poll);
    }
}

Departure wait_for_departure(Session& session, const std::string& port, const std::string& serial,
                             const std::function<bool()>& interrupted) {
    int silent = 0;
    while (!interrupted()) {
        if (session.connect(port)) {
            if (port_vanished(session)) return Departure::PortGone;
            ++silent;  // there, but not to be opened now: as good as unanswered
        } else {
            const bool answers = session.probe();
            // A board put in faster than a poll: it answers as the last one
            // did, but it is another.
            const std::string now = answers && !serial.empty() ? serial_of_connected(session) : std::string();
            session.disconnect();
            // An empty serial, unknown or unread, never counts as a swap.
            if (!now.empty() && now != serial) return Departure::Swapped;
            // Only an unbroken run counts: silent, silent, answered, silent gives 1, 2, 0, 1,
            // short of the 3 needed.
            silent = answers ? 0 : silent + 1;
        }
        if (silent >= kSilentPollsForGone) return Departure::Silent;
        std::this_thread::sleep_for(session.timings().presence_poll);
    }
    return Departure::Interrupted;
}

std::string serial_on_port(Session& session, const std::string& port) {
    if (session.connect(port)) return {};
    const std::string serial = serial_of_connected(session);
    session.disconnect();
    return serial;
}

}  // namespace krm::station
