// Whether a board lies on a station's fixture, and which one. A station
// that takes board after board (--loop) must neither update one board twice
// (a board that misses one poll has not left) nor miss a board swapped
// between two polls: it tells boards apart by the serial number in their
// information record.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "krm4420/session.h"

namespace krm::station {

// Polls in a row without an answer after which a board counts as taken off
// (when its port stays: a fixture's adapter).
inline constexpr int kSilentPollsForGone = 3;

// Until the port exists and its device answers GetMode; false when the
// limit passed or Ctrl-C came first. Without a limit it waits for ever; a
// limit of 0 looks once.
bool wait_for_board(Session& session, const std::string& port, std::optional<double> limit_seconds,
                    const std::function<bool()>& interrupted);

enum class Departure {
    PortGone,     // the port vanished (a link or an adapter went): the board certainly left
    Silent,       // kSilentPollsForGone polls in a row went unanswered
    Swapped,      // another board (another serial number) answers
    Interrupted,  // Ctrl-C
};

// Until the board that was just done (serial: its serial number, empty when
// unknown) has left.
Departure wait_for_departure(Session& session, const std::string& port, const std::string& serial,
                             const std::function<bool()>& interrupted);

// The serial number of the board on the port; empty when the port cannot
// be opened or the board does not tell.
std::string serial_on_port(Session& session, const std::string& port);

}  // namespace krm::station
