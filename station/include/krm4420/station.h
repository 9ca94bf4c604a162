// A station: N boards at once, a thread and a session each, each board
// waited for, and board after board on each port (--loop) with the rule
// that tells a new board from the one just done. It prints nothing: what
// happens is told to a StationObserver, and what is done with each board is
// the caller's BoardWork.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "krm4420/board_presence.h"
#include "krm4420/session.h"
#include "krm4420/trace.h"

namespace krm::station {

// --out, --trace and --backup name one file; with several boards each gets
// its own, the board's number before the extension ("trace-2.txt").
std::string file_for_board(const std::string& path, std::size_t index, std::size_t boards);

// What one board's work came to, as far as the loop needs it.
struct Visit {
    bool passed = false;
    std::string serial;  // the board's serial number, empty when unknown
};

// Boards passed and failed on one port.
struct Tally {
    int passed = 0;
    int failed = 0;
};

// What happens on each port; board is the port's index. Called from the
// ports' threads, several at once.
class StationObserver {
public:
    virtual ~StationObserver() = default;
    // Waiting for a board to be put on the port.
    virtual void board_waiting(std::size_t board) { (void)board; }
    // No board came: the wait's limit passed, or interrupted (Ctrl-C).
    virtual void no_board(std::size_t board, bool interrupted) {
        (void)board;
        (void)interrupted;
    }
    // The board just done (serial) answers again: it is not done twice.
    virtual void board_again(std::size_t board, const std::string& serial) {
        (void)board;
        (void)serial;
    }
    // The board just done has left the port.
    virtual void board_gone(std::size_t board, Departure how) {
        (void)board;
        (void)how;
    }
    // A loop ended by an interruption, with its tally.
    virtual void loop_stopped(std::size_t board, const Tally& tally) {
        (void)board;
        (void)tally;
    }
    // The board's work ended in an exception (memory running out, say): it
    // counts as failed, and the other boards go on.
    virtual void work_failed(std::size_t board, const std::string& what) {
        (void)board;
        (void)what;
    }
};

struct StationOptions {
    std::vector<std::string> ports;    // the boards' ports, resolved
    bool wait = false;                 // wait for each board before starting
    std::optional<double> wait_limit;  // seconds; none: without limit; 0: one look, no waiting
    bool loop = false;                 // board after board on each port, until interrupted
    std::vector<TraceWriter*> traces;  // by port, or empty; each sees its port's frames, polls included
    std::function<bool()> interrupted = [] { return false; };
    // Makes each port's session. Empty: one on the machine's serial ports
    // with the loader's time-outs; tests hand in sessions on in-memory lines.
    std::function<std::unique_ptr<Session>()> new_session;
};

// The work on the board found on a port, on its session (not connected).
using BoardWork = std::function<Visit(std::size_t board, Session& session)>;

// Runs every port on a thread of its own until its boards are done; the
// tally of each port.
std::vector<Tally> run_station(const StationOptions& options, const BoardWork& work, StationObserver& observer);

}  // namespace krm::station
