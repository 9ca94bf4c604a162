// Firmware images and temporary files for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace krm::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kApp = 0x10000;

// An image of `size` bytes with a recognisable pattern (never all 0xFF, so
// an unwritten block shows) and `id` at offset 0xFFE0.
inline Bytes make_image(std::size_t size, const std::string& id = "KR442T01", std::uint32_t seed = 7) {
    Bytes b(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<std::uint8_t>(x >> 16);
        if (b[i] == 0xFF) b[i] = 0x5A;
    }
    for (std::size_t i = 0; i < id.size() && 0xFFE0 + i < size; ++i) b[0xFFE0 + i] = static_cast<std::uint8_t>(id[i]);
    return b;
}

// A directory removed with everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("krm_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string write(const std::string& name, const Bytes& content) const {
        const auto p = path_ / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        return p.string();
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Milliseconds that f() takes.
template <typename F>
long long elapsed_ms(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace krm::test
