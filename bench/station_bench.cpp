// The command-line updater as a production line and a lab run it, against
// simulated devices paced like a real 115200-baud line. The devices live in
// this process (so their byte counters are at hand); the updater is a child
// process run under GNU time, which gives its CPU time and peak memory.
//
//   krm_bench_station station [--boards 1,2,4,8] [--kib 64]   N boards at once, with verify
//   krm_bench_station lab [--kib 256]                 skip-blank, skip-if-same, read, verify
//
// Prints Markdown table rows (figure, measured, goal, met?) on standard
// output; details on standard error.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.h"
#include "device.h"
#include "frame_codec.h"

// krm4420-update of this build.
const char* krm_bench_updater();

extern char** environ;

namespace krm::bench {
namespace {

constexpr std::uint32_t kBaud = 115200;

struct ChildRun {
    int exit_code = -1;
    double elapsed = 0;      // wall seconds, as this process saw them
    double cpu = 0;          // user + system seconds of the updater
    double peak_mib = 0;     // its maximum resident set
    std::string out;         // standard output (the JSON records)
};

// Runs the updater with args under /usr/bin/time, standard output captured.
ChildRun run_updater(const std::vector<std::string>& args) {
    TempFile time_out("krm_bench_time", {});
    TempFile stdout_file("krm_bench_out", {});
    std::vector<std::string> argv_s{"/usr/bin/time", "-f", "%U %S %M", "-o", time_out.path(), krm_bench_updater()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file.path().c_str(), O_WRONLY | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ChildRun run;
    const auto t0 = Clock::now();
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", krm_bench_updater());
        return run;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.elapsed = seconds_since(t0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream t(time_out.path());
    double user = 0, sys = 0, kib = 0;
    t >> user >> sys >> kib;
    run.cpu = user + sys;
    run.peak_mib = kib / 1024.0;
    std::ifstream o(stdout_file.path());
    run.out.assign(std::istreambuf_iterator<char>(o), std::istreambuf_iterator<char>());
    return run;
}

// The seconds a JSON result record gives a step ("program": 12.345).
double step_seconds(const std::string& record, const std::string& step) {
    const std::string key = "\"" + step + "\":";
    const auto steps = record.find("\"steps\":{");
    if (steps == std::string::npos) return -1;
    const auto at = record.find(key, steps);
    if (at == std::string::npos) return -1;
    return std::stod(record.substr(at + key.size()));
}

devsim::Options paced(std::uint8_t mode, const Bytes& preset = {}) {
    devsim::Options o;
    o.baud = kBaud;
    o.initial_mode = mode;
    o.preset = preset;
    return o;
}

struct StationFigures {
    int boards = 0;
    double elapsed = 0;
    double cpu_per_board = 0;  // percent of one core
    double peak_mib = 0;
};

std::optional<StationFigures> station(int boards, std::uint32_t kib, int repeat) {
    const Bytes image = make_image(kib * 1024);
    TempFile file("krm_bench_station", image);
    std::vector<double> elapsed, cpu_per_board, peak;
    for (int r = 0; r < repeat; ++r) {
        std::vector<std::unique_ptr<devsim::Device>> devices;
        std::vector<std::string> args;
        for (int i = 0; i < boards; ++i) {
            devices.push_back(std::make_unique<devsim::Device>(paced(1)));
            args.push_back("--port");
            args.push_back(devices.back()->slave_path());
        }
        args.push_back("--quiet");
        args.push_back(file.path());
        const ChildRun run = run_updater(args);
        if (run.exit_code != 0) {
            std::fprintf(stderr, "station of %d: exit %d\n", boards, run.exit_code);
            return std::nullopt;
        }
        for (auto& d : devices) {
            const Bytes flash = d->flash();
            if (!std::equal(image.begin() + kLoaderArea, image.end(), flash.begin() + kLoaderArea)) {
                std::fprintf(stderr, "station of %d: a board does not hold the image\n", boards);
                return std::nullopt;
            }
        }
        elapsed.push_back(run.elapsed);
        cpu_per_board.push_back(run.cpu / run.elapsed / boards * 100.0);
        peak.push_back(run.peak_mib);
        std::fprintf(stderr, "station of %d, run %d: %.2f s, CPU %.2f s (%.2f %% of a core per board), peak %.2f MiB\n",
                     boards, r + 1, run.elapsed, run.cpu, cpu_per_board.back(), run.peak_mib);
    }
    return StationFigures{boards, median(elapsed), median(cpu_per_board), median(peak)};
}

// N boards against one: the elapsed time, the CPU per board, the memory
// each board beyond the first adds.
int stations(const std::vector<int>& counts, std::uint32_t kib, int repeat) {
    std::vector<StationFigures> figures;
    for (int n : counts) {
        const auto f = station(n, kib, repeat);
        if (!f) return 1;
        figures.push_back(*f);
    }
    const StationFigures& one = figures.front();
    const double image_mib = (kLoaderArea + kib * 1024.0) / kMiB;
    for (const StationFigures& f : figures) {
        const double ratio = f.elapsed / one.elapsed;
        const double per_board = f.boards > 1 ? (f.peak_mib - one.peak_mib) / (f.boards - 1) : 0;
        row(format("Station, %.0f paced boards at once, %.0f KiB + verify each: elapsed / one board's", f.boards, kib),
            format("%.3f (%.1f s / %.1f s)", ratio, f.elapsed, one.elapsed), "<= 1.05", yes_no(ratio <= 1.05));
        row(format("Station, %.0f boards: updater CPU per board while paced", f.boards),
            format("%.2f %% of one core", f.cpu_per_board), "<= 2 %", yes_no(f.cpu_per_board <= 2.0));
        row(format("Station, %.0f boards: updater peak memory (image %.2f MiB)", f.boards, image_mib),
            f.boards > 1 ? format("%.2f MiB, +%.2f MiB per board beyond the first", f.peak_mib, per_board)
                         : format("%.2f MiB", f.peak_mib),
            "image + <= 1 MiB per board", yes_no(per_board <= 1.0));
    }
    return 0;
}

// An application area whose every other block is erased flash.
Bytes half_blank(std::uint32_t app_bytes) {
    Bytes image = make_image(app_bytes);
    for (std::uint32_t block = 0; block * kBlock < app_bytes; block += 2)
        std::fill_n(image.begin() + kLoaderArea + block * kBlock, std::min(kBlock, app_bytes - block * kBlock), 0xFF);
    return image;
}

int lab(std::uint32_t kib, int repeat) {
    const std::uint32_t app = kib * 1024;
    int failed = 0;
    // Programming with and without --skip-blank, on an image half blank.
    {
        const Bytes image = half_blank(app);
        TempFile file("krm_bench_blank", image);
        std::vector<double> full, skipped;
        for (int r = 0; r < repeat; ++r) {
            for (bool skip : {false, true}) {
                devsim::Device device(paced(1));
                std::vector<std::string> args{"--port", device.slave_path(), "--json", "--no-verify"};
                if (skip) args.push_back("--skip-blank");
                args.push_back(file.path());
                const ChildRun run = run_updater(args);
                const double program = step_seconds(run.out, "program");
                if (run.exit_code != 0 || program < 0) {
                    std::fprintf(stderr, "skip-blank run failed (exit %d)\n", run.exit_code);
                    return 1;
                }
                (skip ? skipped : full).push_back(program);
                std::fprintf(stderr, "programming %s --skip-blank: %.2f s\n", skip ? "with" : "without", program);
            }
        }
        const double ratio = median(skipped) / median(full);
        row(format("Paced, %.0f KiB half blank: programming pass with / without --skip-blank", kib),
            format("%.2f (%.1f s / %.1f s)", ratio, median(skipped), median(full)), "<= 0.55", yes_no(ratio <= 0.55));
        failed |= ratio > 0.55;
    }
    const Bytes image = make_image(app);
    TempFile file("krm_bench_lab", image);
    // A board that already holds the image: --skip-if-same against a full
    // update with verify. Both start in update mode (no mode switch).
    {
        std::vector<double> full, same;
        for (int r = 0; r < repeat; ++r) {
            for (bool skip : {false, true}) {
                devsim::Device device(paced(1, image));
                std::vector<std::string> args{"--port", device.slave_path(), "--quiet"};
                if (skip) args.push_back("--skip-if-same");
                args.push_back(file.path());
                const ChildRun run = run_updater(args);
                if (run.exit_code != 0) {
                    std::fprintf(stderr, "skip-if-same run failed (exit %d)\n", run.exit_code);
                    return 1;
                }
                if (skip && device.counters().erases != 0) {
                    std::fprintf(stderr, "--skip-if-same erased a board that held the image\n");
                    return 1;
                }
                (skip ? same : full).push_back(run.elapsed);
                std::fprintf(stderr, "update %s --skip-if-same: %.2f s\n", skip ? "with" : "without", run.elapsed);
            }
        }
        const double ratio = median(same) / median(full);
        row(format("Paced, %.0f KiB already on the board: update with --skip-if-same / full update with verify", kib),
            format("%.2f (%.1f s / %.1f s)", ratio, median(same), median(full)), "<= 0.55", yes_no(ratio <= 0.55));
        failed |= ratio > 0.55;
    }
    // read and verify against the line's bound for the bytes they exchange.
    for (const char* what : {"read", "verify"}) {
        std::vector<double> ratios, seconds;
        for (int r = 0; r < repeat; ++r) {
            devsim::Device device(paced(1, image));
            TempFile out("krm_bench_read", {});
            std::vector<std::string> args{what, "--port", device.slave_path(), "--json", "--no-reboot"};
            if (std::string(what) == "read") {
                args.insert(args.end(), {"--out", out.path(), "--length", std::to_string(app)});
            } else {
                args.push_back(file.path());
            }
            // The bound counts the bytes of the reading alone: the counters
            // are taken when the first read request has gone out.
            const ChildRun run = run_updater(args);
            const double read = step_seconds(run.out, "read");
            if (run.exit_code != 0 || read < 0) {
                std::fprintf(stderr, "%s failed (exit %d)\n", what, run.exit_code);
                return 1;
            }
            // The ReadMemory frames of the application area, both ways, as
            // they went over the wire (escapes included).
            std::uint64_t bytes = 0;
            for (const auto& q : device.requests()) {
                if (!q.valid || q.command != devsim::cmd::kReadMemory || q.params.size() != 8) continue;
                const std::uint32_t address = q.params[0] | q.params[1] << 8 | q.params[2] << 16 |
                                              static_cast<std::uint32_t>(q.params[3]) << 24;
                if (address < devsim::kFlashBase + devsim::kAppOffset) continue;
                Bytes body{frame::kAddress, frame::kGroupQuery, devsim::cmd::kReadMemory};
                body.insert(body.end(), q.answer.begin(), q.answer.end());
                body.push_back(0);  // room for the CRC
                Bytes wire(frame::max_encoded_size(body.size() - 1));
                bytes += q.wire.size() + frame::encode(body.data(), body.size() - 1, wire.data());
            }
            const double bound = static_cast<double>(bytes) * 10.0 / kBaud;
            ratios.push_back(read / bound);
            seconds.push_back(read);
            std::fprintf(stderr, "%s of %u KiB: %.2f s, bound %.2f s\n", what, kib, read, bound);
        }
        const double ratio = median(ratios);
        row("Paced, " + std::string(what) + format(" of %.0f KiB: elapsed / wire-time bound", kib),
            format("%.4f (%.1f s)", ratio, median(seconds)), "<= 1.02", yes_no(ratio <= 1.02));
        failed |= ratio > 1.02;
    }
    return 0;
}

}  // namespace
}  // namespace krm::bench

int main(int argc, char** argv) {
    CLI::App app{"The command-line updater as a station and a lab run it, against paced simulated devices"};
    int repeat = 1;
    app.add_option("--repeat", repeat, "Runs of each measurement (the median is reported)")->check(CLI::PositiveNumber);
    std::vector<int> boards{1, 2, 4, 8};
    std::uint32_t station_kib = 64;
    auto* station = app.add_subcommand("station", "N boards at once, one image with verify each");
    station->add_option("--boards", boards, "How many at once, each count a run of its own (the first is the base)")
        ->delimiter(',')
        ->check(CLI::Range(1, 32));
    station->add_option("--kib", station_kib, "Application area in KiB");
    std::uint32_t lab_kib = 256;
    auto* lab = app.add_subcommand("lab", "--skip-blank, --skip-if-same, read and verify");
    lab->add_option("--kib", lab_kib, "Application area in KiB");
    app.require_subcommand(1);
    CLI11_PARSE(app, argc, argv);
    if (*station) return krm::bench::stations(boards, station_kib, repeat);
    return krm::bench::lab(lab_kib, repeat);
}
