#include "krm4420/station.h"

#include <exception>
#include <filesystem>
#include <thread>

namespace krm::station {
namespace {

// Takes boards on one port until its work is done: one board, or with a
// loop board after board until interrupted.
class Port {
public:
    Port(std::size_t index, const StationOptions& options, const BoardWork& work, StationObserver& observer,
         Tally& tally)
        : index_(index),
          path_(options.ports[index]),
          options_(options),
          work_(work),
          observer_(observer),
          tally_(tally) {}

    void serve(Session& session) {
        for (;;) {
            if ((options_.wait || options_.loop) && !board_arrived(session)) return;
            if (same_board_again(session)) {
                if (options_.interrupted()) return;
                continue;
            }
            const Visit visit = visit_board(session);
            if (!options_.loop || options_.interrupted()) return;
            const Departure left = wait_for_departure(session, path_, visit.serial, options_.interrupted);
            if (left == Departure::Interrupted) return;
            observer_.board_gone(index_, left);
            // A board that only went silent may still lie on the fixture.
            maybe_still_there_ = left == Departure::Silent ? visit.serial : std::string();
        }
    }

private:
    bool board_arrived(Session& session) {
        observer_.board_waiting(index_);
        const auto limit = options_.loop ? std::nullopt : options_.wait_limit;
        if (wait_for_board(session, path_, limit, options_.interrupted)) return true;
        if (options_.loop && options_.interrupted())
            observer_.loop_stopped(index_, tally_);
        else
            observer_.no_board(index_, options_.interrupted());
        return false;
    }

    // The board just done answers again (it went silent, but its port
    // stayed): it waits to be taken off.
    bool same_board_again(Session& session) {
        if (maybe_still_there_.empty() || serial_on_port(session, path_) != maybe_still_there_) return false;
        observer_.board_again(index_, maybe_still_there_);
        if (wait_for_departure(session, path_, maybe_still_there_, options_.interrupted) != Departure::Silent)
            maybe_still_there_.clear();
        return true;
    }

    Visit visit_board(Session& session) {
        Visit visit;
        std::string what;
        try {
            visit = work_(index_, session);
            (visit.passed ? tally_.passed : tally_.failed) += 1;
            return visit;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "an exception of unknown type";
        }
        // The port is closed; the board is neither restarted nor touched
        // further, as after any failed step.
        session.disconnect();
        tally_.failed += 1;
        observer_.work_failed(index_, what);
        return visit;
    }

    const std::size_t index_;
    const std::string path_;
    const StationOptions& options_;
    const BoardWork& work_;
    StationObserver& observer_;
    Tally& tally_;
    std::string maybe_still_there_;  // the serial of the board just done, while it may lie on the fixture
};

TraceWriter* trace_of(const StationOptions& options, std::size_t index) {
    return index < options.traces.size() ? options.traces[index] : nullptr;
}

void serve_port(std::size_t index, const StationOptions& options, const BoardWork& work, StationObserver& observer,
                Tally& tally) {
    const std::unique_ptr<Session> session = options.new_session ? options.new_session() : std::make_unique<Session>();
    TraceWriter* const trace = trace_of(options, index);
    if (trace != nullptr) session->set_frame_observer(trace);
    Port(index, options, work, observer, tally).serve(*session);
    if (trace != nullptr) session->set_frame_observer(nullptr);
}

}  // namespace

std::string file_for_board(const std::string& path, std::size_t index, std::size_t boards) {
    if (boards <= 1) return path;
    const std::filesystem::path p(path);
    std::filesystem::path name = p.stem();
    name += "-" + std::to_string(index + 1);
    name += p.extension();
    return (p.parent_path() / name).string();
}

std::vector<Tally> run_station(const StationOptions& options, const BoardWork& work, StationObserver& observer) {
    std::vector<Tally> tally(options.ports.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < options.ports.size(); ++i) {
        // An exception that left a thread would end the whole program,
        // every other board with it.
        threads.emplace_back([&, i] {
            try {
                serve_port(i, options, work, observer, tally[i]);
            } catch (const std::exception& e) {
                tally[i].failed += 1;
                observer.work_failed(i, e.what());
            } catch (...) {
                tally[i].failed += 1;
                observer.work_failed(i, "an exception of unknown type");
            }
        });
    }
    for (auto& t : threads) t.join();
    return tally;
}

}  // namespace krm::station
