// krm_bench_memory: peak resident size of a whole update, measured on an
// updater process of its own, with the simulated device in another process
// (krm4420-devsim), so that neither the device's flash nor its request log
// counts. The peak is GNU time's %M for the updater alone: this program
// cannot take it from its own wait4(), because a child's ru_maxrss starts
// from its parent's high-water mark at fork and exec, and this program has
// held the largest image in memory. time(1) is small and holds nothing.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.h"

// The simulated device and the updater of this build.
const char* krm_bench_devsim();
const char* krm_bench_updater();

extern char** environ;

namespace {

using namespace krm::bench;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            posix_spawn_file_actions_t* actions) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), envp.data());
    if (rc != 0) throw Failure("cannot start " + args[0] + ": " + std::strerror(rc));
    return pid;
}

// This process's environment, with one variable set to a value if given.
std::vector<std::string> environment(const std::string& assignment = {}) {
    std::vector<std::string> env;
    const std::string name = assignment.substr(0, assignment.find('=') + 1);
    for (char** e = environ; *e != nullptr; ++e)
        if (name.empty() || std::strncmp(*e, name.c_str(), name.size()) != 0) env.emplace_back(*e);
    if (!assignment.empty()) env.push_back(assignment);
    return env;
}

// krm4420-devsim on a pty of its own, serving until it is destroyed.
class DeviceProcess {
public:
    DeviceProcess(const std::string& program, std::uint32_t flash_size) {
        int out[2];
        if (::pipe(out) != 0) throw Failure("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        try {
            // Already in update mode: the 5 s switch adds time, not memory.
            pid_ = spawn({program, "--mode", "1", "--flash-size", std::to_string(flash_size)}, environment(), &actions);
        } catch (...) {
            posix_spawn_file_actions_destroy(&actions);
            ::close(out[0]);
            ::close(out[1]);
            throw;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') slave_ += c;
        ::close(out[0]);
        if (slave_.empty()) throw Failure(program + " printed no pty path");
    }
    ~DeviceProcess() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    DeviceProcess(const DeviceProcess&) = delete;
    DeviceProcess& operator=(const DeviceProcess&) = delete;
    const std::string& slave() const { return slave_; }

private:
    pid_t pid_ = -1;
    std::string slave_;
};

// Runs one whole update of an image with app_bytes of application area;
// returns the updater's peak resident size in bytes.
long peak_rss(const std::string& devsim, const std::string& time_program, const std::vector<std::string>& updater,
              std::uint32_t app_bytes, double& seconds) {
    const Bytes image = make_image(app_bytes);
    const TempFile file("krm_bench_memory", image);
    const TempFile report("krm_bench_memory_rss", {});
    DeviceProcess device(devsim, static_cast<std::uint32_t>(image.size()));

    std::vector<std::string> args = {time_program, "-f", "%M", "-o", report.path()};
    for (const auto& a : updater) args.push_back(a == "{}" ? file.path() : a);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);  // keep the table clean
    const auto t0 = Clock::now();
    pid_t pid = -1;
    try {
        pid = spawn(args, environment("KRM4420_MCU_PORT=" + device.slave()), &actions);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw Failure("waitpid");
    }
    seconds = seconds_since(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Failure("the update of " + file.path() + " failed");
    long kib = 0;
    std::ifstream in(report.path());
    if (!(in >> kib) || kib <= 0) throw Failure(time_program + " reported no peak resident size");
    return kib * 1024L;
}

std::string mib(double bytes) {
    return format("%.2f MiB", bytes / kMiB);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Peak resident size of a whole update, the device in a process of its own."};
    std::string devsim = krm_bench_devsim();
    std::string time_program = "/usr/bin/time";
#if KRM_BENCH_UPDATER_IS_CLI
    std::vector<std::string> updater = {krm_bench_updater(), "--quiet", "--verify", "{}"};
#else
    std::vector<std::string> updater = {krm_bench_updater(), "{}"};
#endif
    // Over the tiny image's peak: the image, plus at most this.
    long slack_kib = 512;
    int repeat = 3;
    app.add_option("--devsim", devsim, "The krm4420-devsim program");
    app.add_option("--time", time_program, "GNU time, which measures the updater (Debian package time)");
    app.add_option("--repeat", repeat, "Updates per image; the median peak is reported")->check(CLI::PositiveNumber);
    app.add_option("--slack-kib", slack_kib, "What an update may hold beyond the image, over the tiny image's peak");
    app.add_option(
        "updater", updater, "The updater and its arguments, after --; {} stands for the image file (default: " + [&] {
            std::string d;
            for (const auto& a : updater) d += (d.empty() ? "" : " ") + a;
            return d;
        }() + ")");
    CLI11_PARSE(app, argc, argv);

    try {
        struct Case {
            const char* name;
            std::uint32_t app_bytes;
        };
        const Case cases[] = {{"tiny image (64 KiB loader area + one 1 KiB block)", kBlock},
                              {"1 MiB image (64 KiB + 1 MiB)", kMiB},
                              {"16 MiB image (64 KiB + 16 MiB)", 16 * kMiB}};
        const std::string who = std::filesystem::path(updater.front()).filename().string();
        const std::string n = " (median of " + std::to_string(repeat) + ")";
        long baseline = 0;
        double baseline_image = 0;
        for (const Case& c : cases) {
            // The peak moves by a few pages from run to run (which thread
            // first touches which allocator arena, for one).
            std::vector<double> peaks;
            for (int i = 0; i < repeat; ++i) {
                double seconds = 0;
                peaks.push_back(static_cast<double>(peak_rss(devsim, time_program, updater, c.app_bytes, seconds)));
                std::cerr << "memory: " << who << ", " << c.name << ": peak RSS " << peaks.back() / 1024
                          << " KiB, update took " << format("%.1f s\n", seconds);
            }
            const long peak = static_cast<long>(median(peaks));
            const double image_bytes = kLoaderArea + static_cast<double>(c.app_bytes);
            if (c.app_bytes == kBlock) {
                baseline = peak;
                baseline_image = image_bytes;
                row("Peak RSS of a whole update (" + who + ", own process), " + c.name + n, mib(peak),
                    "baseline (no goal)", "-");
                continue;
            }
            // What the update holds beyond the baseline that the larger image
            // does not explain.
            const double extra_image = image_bytes - baseline_image;
            const double beyond = static_cast<double>(peak - baseline) - extra_image;
            row("Peak RSS (" + who + "), " + c.name + n,
                mib(peak) + " = baseline + " + mib(extra_image) + " more image " + format("%+.0f KiB", beyond / 1024),
                "baseline + larger image + <= " + std::to_string(slack_kib) + " KiB",
                yes_no(beyond <= slack_kib * 1024.0));
        }
    } catch (const std::exception& e) {
        std::cerr << "krm_bench_memory: " << e.what() << '\n';
        row("Peak RSS benchmark", std::string("failed: ") + e.what(), "-", "**no**");
        return 1;
    }
    return 0;
}
