// The updater's work on simulated boards in this process, with short
// session timings: one board updated as the program updates it, or the
// station's run of a board (info, read, verify, JSON Lines, reports) on a
// fixture. What the program would print and exit with, and what the board
// was sent, without a child process or a pty.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "board_fixture.h"
#include "memory_board.h"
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
        return requests_of(board.device(), group, command).size();
    }

    MemoryBoard board;
    TempDir dir;
    Bytes image;
    std::string image_path;
};

// The station's run of a board on a fixture; JSON Lines go to a file of
// their own, read back after the run.
class StationBench {
public:
    dev::Device& put_on(dev::Options options) { return fixture.put_on(std::move(options)); }

    // The fixture's port; every session the station makes opens it.
    cli::StationOptions options() {
        cli::StationOptions o;
        o.ports = {fixture.port()};
        o.new_session = [this] { return fixture.new_session(); };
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

    BoardFixture fixture;
    TempDir dir;
};

}  // namespace krm::test
