// A simulated device on a pty, and the library connected to it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "KRM4420_MCU_Update.h"
#include "device.h"
#include "test_image.h"

namespace krm::test {

namespace dev = krm::devsim;

// Most tests start the device in update mode: the switch into it costs 5 s.
inline dev::Options update_mode() {
    dev::Options o;
    o.initial_mode = 1;
    return o;
}

inline dev::Fault fault(dev::FaultKind kind, std::uint8_t group, std::uint8_t command, std::uint32_t nth = 1,
                        std::uint32_t count = 1) {
    return dev::Fault::on(kind, group, command, nth, count);
}

inline dev::Fault reply(std::uint8_t group, std::uint8_t command, Bytes params, std::uint32_t nth = 1,
                        std::uint32_t count = 1) {
    dev::Fault f = fault(dev::FaultKind::Reply, group, command, nth, count);
    f.reply = std::move(params);
    return f;
}

// The library's state is module-wide, like the device it serves: ctest runs
// each test in a process of its own.
class ConnectedDevice : public testing::Test {
protected:
    void TearDown() override {
        MCU_Update_Disconnect();
        device.reset();
        ::unsetenv("KRM4420_MCU_PORT");
    }

    void start(dev::Options options = update_mode()) {
        device = std::make_unique<dev::Device>(std::move(options));
        ::setenv("KRM4420_MCU_PORT", device->slave_path().c_str(), 1);
        ASSERT_EQ(MCU_Update_Connect(), 1);
    }

    // Loads an image through the library; returns the ID buffer.
    std::string load(const Bytes& image) {
        char id[11] = {};
        const std::string path = files.write("fw.bin", image);
        EXPECT_EQ(MCU_Update_LoadBinFile(path.c_str(), id, sizeof id), 1);
        return id;
    }

    // Flash from image offset `from` for `length` bytes.
    Bytes flash_range(std::size_t from, std::size_t length) const {
        const Bytes f = device->flash();
        return Bytes(f.begin() + static_cast<std::ptrdiff_t>(from),
                     f.begin() + static_cast<std::ptrdiff_t>(from + length));
    }

    // Requests of one command, in order.
    std::vector<dev::Request> requests_of(std::uint8_t group, std::uint8_t command) const {
        std::vector<dev::Request> out;
        for (auto& r : device->requests())
            if (r.valid && r.group == group && r.command == command) out.push_back(r);
        return out;
    }

    std::unique_ptr<dev::Device> device;
    TempDir files;
};

}  // namespace krm::test
