// A simulated device on a pty, and the library connected to it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "KRM4420_MCU_Update.h"
#include "device.h"
#include "sim_device.h"
#include "test_image.h"

namespace krm::test {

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
        return test::requests_of(*device, group, command);
    }

    std::unique_ptr<dev::Device> device;
    TempDir files;
};

}  // namespace krm::test
