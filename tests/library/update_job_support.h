// What the tests of the update job and of the lab's jobs share: a board on
// an in-memory line with the image loaded, boards that hold what a test
// needs, an observer that keeps every event as a line of text, and a job
// run on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "krm4420/update.h"
#include "memory_board.h"

namespace krm::test {

namespace cmd = dev::cmd;

// Every event as one line: "+program 3072", "-program ok", "program 1024/3072
// 33%", "retry program 1/1 timeout", "note ...".
class EventLog final : public UpdateObserver {
public:
    std::vector<std::string> lines;
    std::vector<UpdateEvent::Kind> kinds;
    // Runs after each event has been kept.
    std::function<void(const UpdateEvent&)> after;

    void on_event(const UpdateEvent& e) override {
        kinds.push_back(e.kind);
        lines.push_back(line_of(e));
        if (after) after(e);
    }

    // The lines of one kind, in order.
    std::vector<std::string> of(UpdateEvent::Kind kind) const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (kinds[i] == kind) out.push_back(lines[i]);
        return out;
    }

    static std::string line_of(const UpdateEvent& e) {
        const std::string step(step_name(e.step));
        switch (e.kind) {
            case UpdateEvent::Kind::StepStarted:
                return "+" + step + (e.total > 0 ? " " + std::to_string(e.total) : "");
            case UpdateEvent::Kind::StepEnded:
                return "-" + step + (e.ok ? " ok" : " failed");
            case UpdateEvent::Kind::Progress:
                return step + " " + std::to_string(e.done) + "/" + std::to_string(e.total) + " " +
                       std::to_string(e.percent) + "%";
            case UpdateEvent::Kind::Retry:
                return "retry " + step + " " + std::to_string(e.attempt) + "/" + std::to_string(e.limit) + " " +
                       (e.error != nullptr ? std::string(cause_name(e.error->cause)) : "?");
            case UpdateEvent::Kind::Note:
                return "note " + std::string(e.text);
        }
        return "?";
    }
};

// A device in update mode whose flash holds `content` (from the flash base
// on), its update finished or not.
inline dev::Options holding(const Bytes& content, bool finished = true, std::vector<dev::Fault> faults = {}) {
    dev::Options o = update_mode(std::move(faults));
    o.preset = content;
    o.finished = finished;
    return o;
}

inline Bytes file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::string hex32(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// A board with the image loaded into its session, and jobs run on it.
class JobBoard {
public:
    explicit JobBoard(SessionTimings timings = short_session_timings()) : board(timings) {}

    // A device (in update mode unless the options say otherwise) and the
    // session connected to it, holding the image.
    void start(dev::Options options = update_mode()) {
        ASSERT_NO_FATAL_FAILURE(board.connect(std::move(options)));
        ASSERT_NO_FATAL_FAILURE(board.load(image));
    }

    UpdateResult run(UpdateOptions options = {}, const CancelToken* cancel = nullptr) {
        return UpdateJob(board.session(), std::move(options), &events, cancel).run();
    }

    std::size_t count_of(std::uint8_t group, std::uint8_t command) const {
        return requests_of(board.device(), group, command).size();
    }

    static constexpr std::uint32_t kBlocks = 3;
    Bytes image = make_image(kApp + kBlocks * 1024);
    MemoryBoard board;
    EventLog events;
};

}  // namespace krm::test
