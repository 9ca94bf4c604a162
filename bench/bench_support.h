// Shared pieces of the benchmark programs: test images, per-thread CPU time
// from /proc, medians and the Markdown rows that scripts/bench collects.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace krm::bench {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint32_t kLoaderArea = 0x10000;  // the image's first 64 KiB are not programmed
inline constexpr std::uint32_t kBlock = 1024;
inline constexpr std::uint32_t kMiB = 1u << 20;

// An image whose application area (what the passes program and verify) is
// app_bytes long, behind the 64 KiB loader area. Pseudo-random content, so
// that about 1.6 % of the bytes need escaping on the wire, as in real
// firmware; never 0xFF, so an unwritten block could not pass for erased
// flash.
inline Bytes make_image(std::uint32_t app_bytes) {
    Bytes b(static_cast<std::size_t>(kLoaderArea) + app_bytes);
    std::uint32_t x = 0x4B524D;
    for (auto& byte : b) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(x >> 16);
        if (byte == 0xFF) byte = 0x5A;
    }
    const char id[] = "KR442BEN";
    for (std::size_t i = 0; i < 8; ++i) b[0xFFE0 + i] = static_cast<std::uint8_t>(id[i]);
    return b;
}

// A temporary file removed when the object goes.
class TempFile {
public:
    TempFile(const std::string& stem, const Bytes& content) {
        path_ =
            std::filesystem::temp_directory_path() / (stem + "_" + std::to_string(::getpid()) + "_" +
                                                      std::to_string(Clock::now().time_since_epoch().count()) + ".bin");
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    ~TempFile() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// The thread ids of this process right now.
inline std::set<pid_t> threads_of_self() {
    std::set<pid_t> tids;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        tids.insert(static_cast<pid_t>(std::stol(e.path().filename().string())));
    return tids;
}

// The one thread that appeared between two snapshots, if exactly one did.
inline std::optional<pid_t> new_thread(const std::set<pid_t>& before, const std::set<pid_t>& after) {
    std::vector<pid_t> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    if (added.size() != 1) return std::nullopt;
    return added.front();
}

struct ThreadUsage {
    std::uint64_t cpu_ns = 0;    // time spent on a CPU (scheduler's account, ns resolution)
    std::uint64_t switches = 0;  // voluntary context switches: how often it went to sleep
};

// Reads a thread of this process from /proc/self/task/<tid>/.
inline std::optional<ThreadUsage> thread_usage(pid_t tid) {
    const std::string dir = "/proc/self/task/" + std::to_string(tid) + "/";
    ThreadUsage u;
    std::ifstream sched(dir + "schedstat");
    if (!(sched >> u.cpu_ns)) {
        // Without schedstat: utime + stime from stat, in clock ticks.
        std::ifstream stat(dir + "stat");
        std::string line;
        if (!std::getline(stat, line)) return std::nullopt;
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string f;
        std::uint64_t utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) utime = std::stoull(f);
            if (i == 15) stime = std::stoull(f);
        }
        u.cpu_ns = (utime + stime) * (1'000'000'000ull / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
    }
    std::ifstream status(dir + "status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) u.switches = std::stoull(line.substr(24));
    }
    return u;
}

inline double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

inline std::string format(const char* fmt, double a, double b = 0, double c = 0, double d = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, a, b, c, d);
    return buf;
}

// One row of the results table on standard output; everything else goes to
// standard error.
inline void row(const std::string& figure, const std::string& measured, const std::string& goal,
                const std::string& met) {
    std::printf("| %s | %s | %s | %s |\n", figure.c_str(), measured.c_str(), goal.c_str(), met.c_str());
    std::fflush(stdout);
}

inline const char* yes_no(bool met) {
    return met ? "yes" : "**no**";
}

}  // namespace krm::bench
