// What the updater's program tests share: running krm4420-update against a
// simulated device, and looking at what it printed and what it left.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "device.h"
#include "program_paths.h"
#include "test_image.h"

namespace krm::test {

namespace cmd = devsim::cmd;
using devsim::Fault;
using devsim::FaultKind;

constexpr std::size_t kBlocks = 20;  // ten lines of progress: one per two blocks
constexpr std::size_t kImageSize = kApp + kBlocks * 1024;

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A progress line: the bar's label, spaces, the percent and '%', then details.
struct ProgressLine {
    std::string label;
    int percent = -1;
    std::string detail;
};

inline std::optional<ProgressLine> parse_progress_line(const std::string& line) {
    const auto label_end = line.find(' ');
    if (label_end == std::string::npos) return std::nullopt;
    const auto digits = line.find_first_not_of(' ', label_end);
    if (digits == std::string::npos) return std::nullopt;
    const auto digits_end = line.find_first_not_of("0123456789", digits);
    if (digits_end == digits || digits_end == std::string::npos || line[digits_end] != '%') return std::nullopt;
    ProgressLine p;
    p.label = line.substr(0, label_end);
    p.percent = std::stoi(line.substr(digits, digits_end - digits));
    const auto detail = line.find_first_not_of(' ', digits_end + 1);
    if (detail != std::string::npos) p.detail = line.substr(detail);
    return p;
}

inline std::vector<ProgressLine> progress_lines(const std::string& out, const std::string& label) {
    std::vector<ProgressLine> found;
    for (const auto& line : lines_of(out)) {
        const auto p = parse_progress_line(line);
        if (p && p->label == label) found.push_back(*p);
    }
    return found;
}

// The percents of a bar's lines, in order.
inline std::vector<int> percents_of(const std::string& out, const std::string& label) {
    std::vector<int> percents;
    for (const auto& p : progress_lines(out, label)) percents.push_back(p.percent);
    return percents;
}

inline std::string detail_at(const std::string& out, const std::string& label, int percent) {
    for (const auto& p : progress_lines(out, label))
        if (p.percent == percent) return p.detail;
    return {};
}

inline bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}
inline bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A station summary's row that begins with the word (a port, a position),
// split at blanks.
inline std::vector<std::string> summary_row(const std::string& out, const std::string& first_word) {
    for (const auto& line : lines_of(out)) {
        if (!starts_with(line, first_word + " ")) continue;
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string w; words >> w;) row.push_back(w);
        return row;
    }
    return {};
}

inline Fault fault(FaultKind kind, std::uint8_t group, std::uint8_t command, std::uint32_t nth = 1, std::uint32_t count = 1,
            std::vector<std::uint8_t> reply = {}, std::optional<bool> execute = std::nullopt) {
    Fault f = Fault::on(kind, group, command, nth, count);
    f.reply = std::move(reply);
    f.execute = execute;
    return f;
}

inline devsim::Options device_options(std::uint8_t mode, std::vector<Fault> faults = {}) {
    devsim::Options o;
    o.initial_mode = mode;
    o.faults = std::move(faults);
    return o;
}

inline ChildResult run_updater(std::vector<std::string> args, ChildOptions options = {}) {
    options.args = std::move(args);
    // The port comes from --port in these tests; an inherited variable must
    // not decide where the program goes.
    options.env.emplace("KRM4420_MCU_PORT", std::nullopt);
    return run_child(update_program(), options);
}

inline std::string describe(const ChildResult& r) {
    return "exit " + std::to_string(r.exit_code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

inline std::size_t count_of(const devsim::Device& device, std::uint8_t group, std::uint8_t command) {
    const auto requests = device.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const devsim::Request& r) {
        return r.valid && r.group == group && r.command == command;
    }));
}

// The application area and the ID block of the device's flash equal the image's.
inline void expect_flash_holds(const devsim::Device& device, const Bytes& image) {
    const Bytes flash = device.flash();
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin() + kApp, image.end(), flash.begin() + kApp)) << "application area differs";
    EXPECT_TRUE(std::equal(image.begin() + devsim::kIdOffset, image.begin() + devsim::kIdOffset + devsim::kIdSize,
                           flash.begin() + devsim::kIdOffset))
        << "ID block differs";
}

class UpdaterProgram : public ::testing::Test {
protected:
    TempDir dir;
    Bytes image = make_image(kImageSize);
    std::string image_path = dir.write("firmware.bin", image);
};

}  // namespace krm::test
