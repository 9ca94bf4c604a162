// The station library on its own: ports served on threads, boards waited
// for, board after board with the departure rule, and a board's work that
// throws. Boards are simulated on an in-memory fixture; the work here only
// asks a board its serial number, so what is checked is the station's loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "krm4420/station.h"
#include "sim_device.h"

namespace krm::test {
namespace {

using namespace std::chrono_literals;

// What the station told, in order, with a wait for what is still to come.
class Seen final : public station::StationObserver {
public:
    void board_waiting(std::size_t) override { add("waiting"); }
    void no_board(std::size_t, bool interrupted) override { add(interrupted ? "no board: interrupted" : "no board"); }
    void board_again(std::size_t, const std::string& serial) override { add("again " + serial); }
    void board_gone(std::size_t, station::Departure) override { add("gone"); }
    void loop_stopped(std::size_t, const station::Tally& t) override {
        add("stopped " + std::to_string(t.passed) + "/" + std::to_string(t.failed));
    }
    void work_failed(std::size_t, const std::string& what) override { add("work failed: " + what); }

    void add(const std::string& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    }
    // True once `event` has been seen `times` times, within the limit.
    bool wait_for(const std::string& event, std::size_t times = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] {
            return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event)) >= times;
        });
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

dev::Options board(const std::string& serial) {
    dev::Options o = update_mode();
    o.info_record[4] = serial;
    return o;
}

class StationLoop : public testing::Test {
protected:
    BoardFixture fixture;
    Seen seen;
    std::atomic<bool> stop{false};

    station::StationOptions options() {
        station::StationOptions o;
        o.ports = {fixture.port()};
        o.interrupted = [this] { return stop.load(); };
        o.new_session = [this] { return fixture.new_session(); };
        return o;
    }
    // The work: the board's serial number, passed when it told it.
    station::BoardWork serial_work() {
        return [this](std::size_t, Session& session) {
            station::Visit visit;
            visit.serial = station::serial_on_port(session, fixture.port());
            visit.passed = !visit.serial.empty();
            seen.add("work " + visit.serial);
            return visit;
        };
    }
};

TEST_F(StationLoop, WaitOfNoTimeLooksOnceAndRecordsNoBoard) {
    station::StationOptions o = options();
    o.wait = true;
    o.wait_limit = 0.0;
    const auto tally = station::run_station(o, serial_work(), seen);
    EXPECT_EQ(seen.events(), (std::vector<std::string>{"waiting", "no board"}));
    ASSERT_EQ(tally.size(), 1u);
    EXPECT_EQ(tally[0].passed + tally[0].failed, 0);
}

TEST_F(StationLoop, WorkThatThrowsCountsAsFailedAndIsTold) {
    fixture.put_on(board("SN-1"));
    const station::BoardWork throwing = [](std::size_t, Session&) -> station::Visit {
        throw std::runtime_error("out of memory");
    };
    const auto tally = station::run_station(options(), throwing, seen);
    EXPECT_EQ(seen.events(), (std::vector<std::string>{"work failed: out of memory"}));
    ASSERT_EQ(tally.size(), 1u);
    EXPECT_EQ(tally[0].failed, 1);
    EXPECT_EQ(tally[0].passed, 0);
}

TEST_F(StationLoop, TakesBoardAfterBoardUntilInterrupted) {
    station::StationOptions o = options();
    o.loop = true;
    fixture.put_on(board("SN-1"));
    auto run = std::async(std::launch::async, [&] { return station::run_station(o, serial_work(), seen); });
    ASSERT_TRUE(seen.wait_for("work SN-1"));
    fixture.take_off();
    ASSERT_TRUE(seen.wait_for("gone"));
    fixture.put_on(board("SN-2"));
    ASSERT_TRUE(seen.wait_for("work SN-2"));
    fixture.take_off();
    ASSERT_TRUE(seen.wait_for("gone", 2));
    ASSERT_TRUE(seen.wait_for("waiting", 3));
    stop = true;
    const auto tally = run.get();
    EXPECT_EQ(seen.events(), (std::vector<std::string>{"waiting", "work SN-1", "gone", "waiting", "work SN-2", "gone",
                                                       "waiting", "stopped 2/0"}));
    ASSERT_EQ(tally.size(), 1u);
    EXPECT_EQ(tally[0].passed, 2);
}

}  // namespace
}  // namespace krm::test
