// `krm4420-update doctor` as a program on this machine: a simulated board's
// pty, /dev/ttyS0 where there is one, and a port that does not exist; its
// exit code and the shape of what it prints.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "updater_fixture.h"

namespace krm::test {
namespace {

// Every line is a heading (the machine, a port), a finding under it or a
// fix under a finding.
void expect_doctor_shape(const std::string& out) {
    const std::regex heading(R"(^[^ ].*$)");
    const std::regex finding(R"(^  (ok     |note   |SLOW   |PROBLEM)  [A-Za-z ]+: .+$)");
    const std::regex fix(R"(^           fix: .+$)");
    const auto lines = lines_of(out);
    ASSERT_GE(lines.size(), 3u) << out;
    EXPECT_EQ(lines.front(), "this machine");
    for (const std::string& line : lines)
        EXPECT_TRUE(std::regex_match(line, heading) || std::regex_match(line, finding) || std::regex_match(line, fix))
            << "\"" << line << "\" in\n"
            << out;
}

TEST(DoctorProgram, SimulatedBoardsPtyHasNothingInTheWay) {
    devsim::Device device(device_options(1));
    const ChildResult r = run_updater({"doctor", "--port", device.slave_path()});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    expect_doctor_shape(r.out);
    EXPECT_TRUE(contains(r.out, "\n" + device.slave_path() + "\n  ok       exists: yes\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  ok       access: ")) << r.out;
    // This process holds the pty's other end: the board, not a rival.
    EXPECT_TRUE(
        contains(r.out, "  ok       busy: no other program holds it open; pid " + std::to_string(::getpid()) + " ("))
        << r.out;
    EXPECT_TRUE(contains(r.out, ") holds its other end, the device side\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "PROBLEM")) << r.out;
    EXPECT_TRUE(r.out.ends_with("nothing blocks an update\n")) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(DoctorProgram, MissingPortBlocks) {
    devsim::Device device(device_options(1));
    const ChildResult r = run_updater({"doctor", "--port", "/dev/krm4420-no-such-port", "--port", device.slave_path()});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    expect_doctor_shape(r.out);
    EXPECT_TRUE(contains(r.out, "/dev/krm4420-no-such-port\n  PROBLEM  exists: no such device")) << r.out;
    EXPECT_TRUE(r.out.ends_with("1 problem blocks an update\n")) << r.out;
}

TEST(DoctorProgram, JsonHasEveryPortsFindings) {
    devsim::Device device(device_options(1));
    const ChildResult r = run_updater({"doctor", "--json", "--port", device.slave_path()});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    const auto report = nlohmann::json::parse(r.out);
    EXPECT_EQ(report.at("blocks"), false);
    std::vector<std::string> machine_topics;
    for (const auto& f : report.at("machine")) machine_topics.push_back(f.at("topic"));
    EXPECT_EQ(machine_topics, (std::vector<std::string>{"ModemManager", "brltty", "udev rule"}));
    ASSERT_EQ(report.at("ports").size(), 1u);
    EXPECT_EQ(report.at("ports")[0].at("port"), device.slave_path());
    std::vector<std::string> topics;
    for (const auto& f : report.at("ports")[0].at("findings")) {
        topics.push_back(f.at("topic"));
        EXPECT_TRUE(f.at("fix").is_array());
    }
    EXPECT_EQ(topics, (std::vector<std::string>{"exists", "access", "busy"}));
}

TEST(DoctorProgram, FirstUartAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "the port's group decides for other users";
    if (!std::filesystem::exists("/dev/ttyS0")) GTEST_SKIP() << "no /dev/ttyS0 here";
    const ChildResult r = run_updater({"doctor", "--port", "/dev/ttyS0"});
    expect_doctor_shape(r.out);
    EXPECT_TRUE(contains(r.out, "\n/dev/ttyS0\n  ok       exists: yes\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  ok       access: owner ")) << r.out;
    EXPECT_TRUE(contains(r.out, "root may open it")) << r.out;
    // Busy or not is this machine's business; the exit code follows it.
    EXPECT_EQ(r.exit_code, contains(r.out, "PROBLEM") ? 1 : 0) << describe(r);
}

}  // namespace
}  // namespace krm::test
