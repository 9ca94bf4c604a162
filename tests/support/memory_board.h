// A simulated device on an in-memory line and a krm::Session connected to it
// with short time-outs, for tests of the library's logic: result codes,
// recovery, what reaches the flash. No kernel lies between the two and a
// session holds no module-wide state, so the time-outs can be short and one
// process can hold many boards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "export_list.h"
#include "memory_port.h"
#include "krm4420/session.h"
#include "sim_device.h"
#include "test_image.h"

namespace krm::test {

// How short the time-outs can be: the slowest healthy transaction must stay
// well inside the answer time-out, or a late answer would be taken for a
// lost one. Measured under TSan on this project's 2-core machine, eight
// processes at once beside other builds (load average 4 to 11): of about
// 130,000 transactions on a memory line the slowest took 162 ms; where
// percentiles were kept, 999 in 1000 took under 56 ms. The answer time-out keeps about twice the
// slowest in hand; the erase's differs from it by more than the slack, and
// the slack stays under the answer time-out, so that a check tells which
// time-out ran out and how many. The waits only need to be there and in
// order. A one-byte read of 50 ms lets a disconnect end promptly.
inline constexpr Timings kShortTimings{300, 800, 20, 5, 250};
inline constexpr std::chrono::milliseconds kShortReadTimeout{50};

inline SessionTimings short_session_timings() {
    SessionTimings t;
    t.commands.answer = std::chrono::milliseconds(kShortTimings.answer_ms);
    t.commands.erase_answer = std::chrono::milliseconds(kShortTimings.erase_ms);
    t.waits.mode_switch = std::chrono::milliseconds(kShortTimings.mode_switch_ms);
    t.waits.after_erase = std::chrono::milliseconds(kShortTimings.after_erase_ms);
    return t;
}

class MemoryBoard {
public:
    static constexpr Timings kTimings = kShortTimings;

    explicit MemoryBoard(SessionTimings timings = short_session_timings()) {
        auto opener = std::make_unique<platform::MemoryPortOpener>();
        opener_ = opener.get();
        session_ = std::make_unique<Session>(std::move(opener), timings);
    }
    ~MemoryBoard() { session_.reset(); }  // the receiver stops before the device goes
    MemoryBoard(const MemoryBoard&) = delete;
    MemoryBoard& operator=(const MemoryBoard&) = delete;

    // A new device on a new line, and the session connected to it; the
    // device before and its line go. The session keeps its image, as a
    // program that reconnects does.
    void connect(dev::Options options = update_mode()) {
        const std::string name = "board" + std::to_string(++lines_made_);
        auto line = opener_->add(name);
        line->set_read_timeout(kShortReadTimeout);
        options.memory_line = line;
        auto device = std::make_unique<dev::Device>(std::move(options));
        const auto failed = session_->connect(name);
        ASSERT_FALSE(failed) << failed->message;
        device_ = std::move(device);
        line_ = std::move(line);
        line_name_ = name;
    }

    // The session connects again to the device it has.
    void reconnect() {
        const auto failed = session_->connect(line_name_);
        ASSERT_FALSE(failed) << failed->message;
    }

    dev::Device& device() const { return *device_; }
    // The name the session opens the device's line by.
    const std::string& line_name() const { return line_name_; }
    platform::MemoryLine& line() const { return *line_; }
    Session& session() const { return *session_; }
    Commands& commands() const { return session_->commands(); }
    UpdatePasses& passes() const { return session_->passes(); }

    // Writes the image to a file and loads it; the ID buffer must come back
    // with the image's ID.
    void load(const Bytes& image) {
        char id[11] = {};
        const std::string path = files_.write("fw.bin", image);
        ASSERT_EQ(session_->image().load(path.c_str(), id, sizeof id), 1);
    }

    // The session's side of one of the exports that talk to the device.
    std::int32_t call(Export e) const {
        UpdatePasses& p = passes();
        switch (e) {
            case Export::EnterUpdateModeAndEraseFlash:
                return p.enter_update_mode_and_erase_flash();
            case Export::Start:
                return p.start_update();
            case Export::DoUpdate:
                return p.do_update();
            case Export::Check_Start:
                return p.start_check();
            case Export::DoCheck:
                return p.do_check();
            case Export::Finish:
                return p.finish();
            case Export::Reboot:
                return p.reboot();
            default:
                ADD_FAILURE() << export_name(e) << " is no step of an update";
                return 0;
        }
    }
    std::int32_t is_update_finish(std::int32_t* percent) const { return passes().is_update_finish(percent); }
    std::int32_t is_check_finish(std::int32_t* percent) const { return passes().is_check_finish(percent); }

    // Waits until the session has taken in everything the device sent: the
    // device has written all its answers and the receiver has read them and
    // found the line empty after them, so every answer has reached its slot.
    // A stale answer (a duplicate, say) then can no longer complete the next
    // request of its command.
    bool wait_line_drained(std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        if (!device_->wait_until([](const dev::Status& s) { return s.counters.answers_written == s.counters.answers; },
                                 limit))
            return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return line_->wait_until_drained(std::max(left, std::chrono::milliseconds(0)));
    }

    ::testing::AssertionResult flash_holds(const Bytes& image, bool id_block_only = false) const {
        return test::flash_holds(*device_, image, id_block_only);
    }

private:
    std::unique_ptr<dev::Device> device_;
    std::shared_ptr<platform::MemoryLine> line_;
    platform::MemoryPortOpener* opener_ = nullptr;  // owned by the session
    std::unique_ptr<Session> session_;
    TempDir files_;
    int lines_made_ = 0;
    std::string line_name_;
};

}  // namespace krm::test
