// A fixture with one port for boards, as a production line has: a simulated
// device on an in-memory line is put on and taken off as an operator does,
// and every session opened on the port reaches the board on the fixture
// then, or finds the port empty. The sessions a program's station makes
// open the port through it, so that the station's own code runs in-process
// with short time-outs.
#pragma once

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "memory_board.h"
#include "memory_port.h"
#include "krm4420/session.h"

namespace krm::test {

class BoardFixture {
public:
    explicit BoardFixture(std::string port = "fixture") : port_(std::move(port)) {}
    ~BoardFixture() {
        // The boards' lines go before the boards.
        std::lock_guard lock(mutex_);
        opener_.reset();
    }
    BoardFixture(const BoardFixture&) = delete;
    BoardFixture& operator=(const BoardFixture&) = delete;

    const std::string& port() const { return port_; }

    // A new board on a line of its own; the board before must be off.
    dev::Device& put_on(dev::Options options) {
        auto opener = std::make_unique<platform::MemoryPortOpener>();
        auto line = opener->add(port_);
        line->set_read_timeout(kShortReadTimeout);
        options.memory_line = line;
        boards_.push_back(std::make_unique<dev::Device>(std::move(options)));
        std::lock_guard lock(mutex_);
        opener_ = std::move(opener);
        return *boards_.back();
    }

    // The board leaves: its line goes down, and the port is empty until the
    // next board is put on. The board is kept for a test to look at.
    void take_off() {
        {
            std::lock_guard lock(mutex_);
            opener_.reset();
        }
        if (!boards_.empty()) boards_.back()->close_line();
    }

    // Every board that was on the fixture, in order.
    const std::vector<std::unique_ptr<dev::Device>>& boards() const { return boards_; }

    // How often a session found the port empty.
    std::size_t empty_opens() const {
        std::lock_guard lock(mutex_);
        return empty_opens_;
    }

    // A session on the fixture's port, with the short time-outs unless told.
    std::unique_ptr<Session> new_session(SessionTimings timings = short_session_timings()) {
        return std::make_unique<Session>(std::make_unique<Opener>(*this), timings);
    }

private:
    class Opener final : public platform::PortOpener {
    public:
        explicit Opener(BoardFixture& fixture) : fixture_(fixture) {}
        std::unique_ptr<platform::SerialPort> open(const std::string& name, platform::PortError& error) override {
            return fixture_.open(name, error);
        }

    private:
        BoardFixture& fixture_;
    };

    std::unique_ptr<platform::SerialPort> open(const std::string& name, platform::PortError& error) {
        std::lock_guard lock(mutex_);
        if (opener_) return opener_->open(name, error);
        ++empty_opens_;
        error = {platform::PortError::Kind::NotFound, ENOENT, name + ": no board on the fixture"};
        return nullptr;
    }

    const std::string port_;
    std::vector<std::unique_ptr<dev::Device>> boards_;  // the test's thread alone
    mutable std::mutex mutex_;                          // guards what the sessions' threads reach
    std::unique_ptr<platform::MemoryPortOpener> opener_;
    std::size_t empty_opens_ = 0;
};

}  // namespace krm::test
