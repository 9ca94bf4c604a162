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
#include "output_lines.h"
#include "program_paths.h"
#include "test_image.h"

namespace krm::test {

namespace cmd = devsim::cmd;
using devsim::Fault;
using devsim::FaultKind;

constexpr std::size_t kBlocks = 20;  // ten lines of progress: one per two blocks
constexpr std::size_t kImageSize = kApp + kBlocks * 1024;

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
