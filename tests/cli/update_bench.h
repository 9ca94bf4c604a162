// The updater's work on simulated boards in this process, with short
// session timings: one board updated as the program updates it, or the
// station's run of boards (info, verify, JSON Lines, several boards at
// once). What the program would print and exit with, and what the boards
// were sent, without a child process or a pty.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "memory_board.h"
#include "memory_port.h"
#include "output_lines.h"
#include "station.h"
#include "updater.h"

namespace krm::test {

struct RunOutcome {
    cli::ExitCode exit;
    std::string out;
    std::string err;
    std::string json;  // what --json wrote (the station's runs)
};

inline std::string describe(const RunOutcome& r) {
    return "exit " + std::to_string(static_cast<int>(r.exit)) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err +
           "--- json\n" + r.json;
}

// How many valid requests of one command the board was sent.
inline std::size_t count_of(const dev::Device& device, std::uint8_t group, std::uint8_t command) {
    return requests_of(device, group, command).size();
}

// A board on an in-memory line and the updater's run of it.
class UpdateBench {
public:
    explicit UpdateBench(SessionTimings timings = short_session_timings(),
                         Bytes image_bytes = make_image(kApp + 3 * 1024))
        : board(timings), image(std::move(image_bytes)), image_path(dir.write("firmware.bin", image)) {}

    void put_on(dev::Options options) { ASSERT_NO_FATAL_FAILURE(board.connect(std::move(options))); }

    RunOutcome run(
        cli::RunOptions options = {}, std::function<bool()> interrupted = [] { return false; }) {
        if (options.image_path.empty()) options.image_path = image_path;
        if (!options.port) options.port = board.line_name();
        std::ostringstream out;
        std::ostringstream err;
        cli::Console console{out, err, {}, std::move(interrupted)};
        const cli::ExitCode exit = cli::run_update(options, board.session(), console);
        return {exit, out.str(), err.str(), {}};
    }

    // The commands the board was sent, by name, in order.
    std::vector<std::string> commands() const {
        std::vector<std::string> names;
        for (const auto& r : board.device().requests())
            if (r.valid) names.emplace_back(dev::command_name(r.group, r.command));
        return names;
    }
    std::size_t count_of(std::uint8_t group, std::uint8_t command) const {
        return test::count_of(board.device(), group, command);
    }

    MemoryBoard board;
    TempDir dir;
    Bytes image;
    std::string image_path;
};

// The station's run of boards in this process, each on an in-memory line
// of its own; JSON Lines go to a file of their own, read back after the run.
class StationBench {
public:
    // A board on the next port: "board-1", "board-2", ... in the order put on.
    dev::Device& put_on(dev::Options options) {
        const std::string name = "board-" + std::to_string(boards_.size() + 1);
        auto line = lines_.add(name);
        line->set_read_timeout(kShortReadTimeout);
        options.memory_line = line;
        ports_.push_back(name);
        boards_.push_back(std::make_unique<dev::Device>(std::move(options)));
        return *boards_.back();
    }
    const std::string& port(std::size_t i = 0) const { return ports_.at(i); }

    // Every board's port; the sessions the station makes open them with the
    // short time-outs.
    cli::StationOptions options() {
        cli::StationOptions o;
        o.ports = ports_;
        o.new_session = [this] {
            return std::make_unique<Session>(std::make_unique<SharedLines>(lines_), short_session_timings());
        };
        return o;
    }

    RunOutcome run(
        cli::StationOptions options, std::function<bool()> interrupted = [] { return false; }) {
        std::ostringstream out;
        std::ostringstream err;
        std::FILE* json = std::tmpfile();
        EXPECT_NE(json, nullptr);
        cli::Console console{out, err, {}, std::move(interrupted), json};
        const cli::ExitCode exit = cli::run_station(options, console);
        std::string json_text;
        if (json) {
            std::rewind(json);
            for (int c; (c = std::fgetc(json)) != EOF;) json_text.push_back(static_cast<char>(c));
            std::fclose(json);
        }
        return {exit, out.str(), err.str(), json_text};
    }

    TempDir dir;

private:
    // Each session owns its opener; all of them open the bench's lines.
    class SharedLines final : public platform::PortOpener {
    public:
        explicit SharedLines(platform::MemoryPortOpener& lines) : lines_(lines) {}
        std::unique_ptr<platform::SerialPort> open(const std::string& name, platform::PortError& error) override {
            return lines_.open(name, error);
        }

    private:
        platform::MemoryPortOpener& lines_;
    };

    std::vector<std::string> ports_;
    std::vector<std::unique_ptr<dev::Device>> boards_;
    platform::MemoryPortOpener lines_;  // last: the lines go before the boards
};

}  // namespace krm::test
