// The library against the simulated device for the reliability suites:
// faults, and a whole update run step by step with a record of which call
// sent which request. Two links run them: a session on a memory line with
// short time-outs (MemoryBoard), for what the library makes of a fault, and
// the shared library's exports on a pty (LinkedDevice), for the real port
// and the loader's own time-outs.
#pragma once

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KRM4420_MCU_Update.h"
#include "device.h"
#include "export_list.h"
#include "memory_board.h"
#include "sim_device.h"
#include "step_exports.h"
#include "test_image.h"

namespace krm::test {

struct FaultSpec {
    dev::FaultKind kind = dev::FaultKind::Silent;
    std::optional<std::uint8_t> group;  // nullopt: any
    std::optional<std::uint8_t> command;
    std::uint32_t nth = 1;
    std::uint32_t count = 1;  // 0: for ever
    std::optional<std::uint32_t> param;
    std::optional<bool> execute;
};

// The fault `kind` on requests of group and command (nullopt: any), from the
// nth on, for `count` of them (0: for ever).
inline FaultSpec fault_on(dev::FaultKind kind, std::optional<std::uint8_t> group, std::optional<std::uint8_t> command,
                          std::uint32_t nth = 1, std::uint32_t count = 1) {
    FaultSpec s;
    s.kind = kind;
    s.group = group;
    s.command = command;
    s.nth = nth;
    s.count = count;
    return s;
}

inline dev::Fault make_fault(const FaultSpec& s) {
    dev::Fault f = dev::Fault::on(s.kind, s.group, s.command, s.nth, s.count);
    f.param = s.param;
    f.execute = s.execute;
    return f;
}

struct CallRecord {
    Export call;
    std::int32_t result = 0;
    std::size_t requests_before = 0;  // frames the device had received before the call
    std::size_t requests_after = 0;   // ... and after it
    long long ms = 0;

    // Whether request n (1-based) went out during this call.
    bool sent(std::size_t n) const { return requests_before < n && n <= requests_after; }
};

struct UpdateRun {
    std::vector<CallRecord> calls;
    bool completed = false;  // every call returned 1

    const CallRecord* last() const { return calls.empty() ? nullptr : &calls.back(); }
};

inline std::string describe(const UpdateRun& run) {
    std::string s;
    for (const CallRecord& c : run.calls) {
        s += std::string(export_name(c.call)) + "=" + std::to_string(c.result) + " [" +
             std::to_string(c.requests_before) + ".." + std::to_string(c.requests_after) + "] " + std::to_string(c.ms) +
             " ms; ";
    }
    return s;
}

// A whole update with verify, up to the first call that does not return 1.
template <typename Link>
UpdateRun run_update(Link& link) {
    UpdateRun run;
    auto step = [&](Export c) {
        CallRecord r{c};
        r.requests_before = link.device().request_count();
        r.ms = elapsed_ms([&] { r.result = link.call(c); });
        r.requests_after = link.device().request_count();
        run.calls.push_back(r);
        return r.result == 1;
    };
    // A pass that never finishes would otherwise loop for ever.
    constexpr int kMaxBlocks = 1000;
    std::int32_t percent = 0;
    if (!step(Export::EnterUpdateModeAndEraseFlash) || !step(Export::Start)) return run;
    for (int n = 0; link.is_update_finish(&percent) == 0; ++n)
        if (n == kMaxBlocks || !step(Export::DoUpdate)) return run;
    if (!step(Export::Check_Start)) return run;
    for (int n = 0; link.is_check_finish(&percent) == 0; ++n)
        if (n == kMaxBlocks || !step(Export::DoCheck)) return run;
    if (!step(Export::Finish) || !step(Export::Reboot)) return run;
    run.completed = true;
    return run;
}

// A simulated device on a pty with the shared library connected to it
// through its exports. The library's state is module-wide; ctest runs every
// test in a process of its own.
class LinkedDevice {
public:
    static constexpr Timings kTimings = kLoaderTimings;

    ~LinkedDevice() {
        MCU_Update_Disconnect();
        device_.reset();
        ::unsetenv("KRM4420_MCU_PORT");
    }

    // Replaces any earlier device (and its line) with a new one and
    // connects the library to it.
    void connect(dev::Options options) {
        device_ = std::make_unique<dev::Device>(std::move(options));
        ::setenv("KRM4420_MCU_PORT", device_->slave_path().c_str(), 1);
        const std::set<std::string> before = thread_ids();
        ASSERT_EQ(MCU_Update_Connect(), 1);
        // The one thread the connect started is the library's receiver.
        receiver_.clear();
        for (const std::string& id : thread_ids())
            if (before.count(id) == 0) receiver_ = id;
    }

    // Waits until the library has taken in everything the device sent: the
    // device has written all its answers, none wait unread on the line, and
    // the receiver sits in its poll for more input, so every frame it read
    // has been handed to the stores. A stale answer (a duplicate, say) then
    // can no longer complete the next request of its command.
    bool wait_line_drained(std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const dev::Counters c = device_->counters();
            if (c.answers_written == c.answers && unread_on_line() == 0 && receiver_polling()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    dev::Device& device() const { return *device_; }

    std::int32_t call(Export e) const { return call_step_export(e); }
    std::int32_t is_update_finish(std::int32_t* percent) const { return MCU_Update_IsUpdateFinish(percent); }
    std::int32_t is_check_finish(std::int32_t* percent) const { return MCU_Update_IsCheckFinish(percent); }

    // Writes the image to a file and loads it; the ID buffer must come back
    // with the image's ID.
    void load(const Bytes& image) {
        char id[11] = {};
        const std::string path = files_.write("fw.bin", image);
        ASSERT_EQ(MCU_Update_LoadBinFile(path.c_str(), id, sizeof id), 1);
    }

    ::testing::AssertionResult flash_holds(const Bytes& image, bool id_block_only = false) const {
        return test::flash_holds(*device_, image, id_block_only);
    }

    const TempDir& files() const { return files_; }

private:
    static std::set<std::string> thread_ids() {
        std::set<std::string> ids;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
            ids.insert(e.path().filename().string());
        return ids;
    }

    // Bytes waiting in the line's input queue on the library's side: any
    // descriptor of the device's slave tells.
    int unread_on_line() const {
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(e.path(), ec) != device_->slave_path()) continue;
            int n = 0;
            if (::ioctl(std::stoi(e.path().filename().string()), FIONREAD, &n) == 0) return n;
        }
        return -1;
    }

    // Whether the receiver thread is blocked in poll (7) or ppoll (271).
    bool receiver_polling() const {
        if (receiver_.empty()) return false;
        std::ifstream in("/proc/self/task/" + receiver_ + "/syscall");
        std::string number;
        in >> number;
        return number == "7" || number == "271";
    }

    std::unique_ptr<dev::Device> device_;
    std::string receiver_;
    TempDir files_;
};

// The device in update mode: the switch into it costs the mode-switch wait.
inline dev::Options in_update_mode(std::vector<dev::Fault> faults = {}) {
    return update_mode(std::move(faults));
}

}  // namespace krm::test
