// krm_bench_link: the library's exports against the simulated device on a
// pty, in this process.
//   paced    program + verify on a line paced at 115200 baud, against the
//            wire-time bound of the bytes exchanged
//   unpaced  the same on an instant device: blocks per second and the
//            library's CPU time per transaction, per pass
//   idle     the receiver thread's CPU share while connected and idle
//   latency  paced program + verify behind a USB serial adapter whose latency
//            timer holds short answers back, per timer setting
// Prints Markdown table rows on standard output, details on standard error.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <sys/resource.h>

#include "KRM4420_MCU_Update.h"
#include "bench_support.h"
#include "device.h"

namespace {

using namespace krm::bench;
namespace dev = krm::devsim;

// Serves both as the simulated line's speed and as the divisor in Pass::bound_seconds(). The two
// have to agree, or the ratio of elapsed time to bound means nothing.
constexpr double kPacedBaud = 115200.0;
// At 115200 baud this gives 11520 bytes a second, so the 1024 firmware bytes of one block need at
// least 88.9 ms on the wire.
constexpr double kBitsPerByte = 10.0;  // 8N1: start bit, 8 data bits, stop bit

// Ends the whole benchmark: main catches it as std::exception, prints a failed row and returns 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Wants an exact match, so any other status throws and no row is printed from a half-finished run.
// The text carries the status, as in "pass start returned 0".
void expect(std::int32_t got, std::int32_t want, const char* what) {
    if (got != want) throw Failure(std::string(what) + " returned " + std::to_string(got));
}

// Counts the calling thread alone, so both readings of a difference must be taken on the thread
// that drives the pass.
double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Goes through /proc because the thread is not the caller's own. A thread that has ended has no
// entry there, which is reported as a Failure rather than as zero time.
double cpu_seconds(pid_t tid) {
    const auto u = thread_usage(tid);
    if (!u) throw Failure("cannot read /proc/self/task/" + std::to_string(tid));
    return static_cast<double>(u->cpu_ns) * 1e-9;
}

// The device and the library connected to it, with the image loaded and the
// flash erased: everything before the timed part of an update.
class Session {
public:
    // A baud of 0 selects the instant device and a latency_ms of 0 means no adapter timer. The
    // steps depend on their order: thread snapshots surround the device's creation and the
    // connect, and the port variable is set before the library connects.
    Session(std::uint32_t baud, const Bytes& image, bool erase, std::uint32_t latency_ms = 0) {
        dev::Options options;
        options.baud = baud;
        options.latency_ms = latency_ms;
        options.initial_mode = 1;  // the 5 s mode switch is not what is measured
        // Covers the loader area as well as the application: for 1 MiB of application that is
        // 65536 + 1048576 = 1114112 bytes.
        options.flash_size = static_cast<std::uint32_t>(image.size());
        const auto before_device = threads_of_self();
        device_ = std::make_unique<dev::Device>(options);
        const auto before_link = threads_of_self();
        // Works only if creating the device added exactly one thread. With none or several the
        // result is empty, and the check further down throws.
        device_tid_ = new_thread(before_device, before_link);
        ::setenv("KRM4420_MCU_PORT", device_->slave_path().c_str(), 1);
        expect(MCU_Update_Connect(), 1, "MCU_Update_Connect");
        // The snapshot from before the connect already holds the device's thread, so the one
        // thread added since then is taken as the library's receiver.
        receiver_tid_ = new_thread(before_link, threads_of_self());
        // The accessors dereference both ids without checking, so a Session must not come into
        // being without them.
        if (!device_tid_ || !receiver_tid_) throw Failure("cannot tell the device's and the receiver's threads apart");
        // Held as a member so that the file exists for as long as the Session does, not just for
        // the load call.
        file_ = std::make_unique<TempFile>("krm_bench_image", image);
        char id[11] = {};
        expect(MCU_Update_LoadBinFile(file_->path().c_str(), id, sizeof id), 1, "MCU_Update_LoadBinFile");
        // The idle benchmark passes false: it transfers no blocks and needs no erased flash.
        if (erase) expect(MCU_Update_EnterUpdateModeAndEraseFlash(), 1, "MCU_Update_EnterUpdateModeAndEraseFlash");
    }
    // Disconnects while the device still exists, then destroys the device. The temporary file goes
    // last, with the members.
    ~Session() {
        MCU_Update_Disconnect();
        device_.reset();
        ::unsetenv("KRM4420_MCU_PORT");
    }
    // The library calls take no handle, so the connection belongs to the process. A second owner
    // would disconnect it under the first.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    dev::Device& device() { return *device_; }
    pid_t receiver_tid() const { return *receiver_tid_; }
    pid_t device_tid() const { return *device_tid_; }

private:
    std::unique_ptr<dev::Device> device_;
    std::unique_ptr<TempFile> file_;
    std::optional<pid_t> device_tid_, receiver_tid_;
};

// What one pass cost: wall time, the device's byte counters and the CPU
// time of the caller's thread, the receiver and the device.
struct Pass {
    // Number of step calls. run_pass makes at least one, so the per-block divisions below never
    // divide by zero.
    std::uint32_t blocks = 0;
    double seconds = 0;
    std::uint64_t wire_bytes = 0;  // both directions
    double caller_cpu = 0, receiver_cpu = 0, device_cpu = 0;

    // Adds both directions as if they never overlapped, which suits a request followed by its
    // answer. 1,152,000 bytes give 1,152,000 * 10 / 115200 = 100 s. It assumes the paced baud
    // rate, so it says nothing about an unpaced run.
    double bound_seconds() const { return static_cast<double>(wire_bytes) * kBitsPerByte / kPacedBaud; }
    double blocks_per_second() const { return blocks / seconds; }
    // Leaves out device_cpu: the simulated device shares the process but is not part of the
    // library.
    double library_cpu_per_block() const { return (caller_cpu + receiver_cpu) / blocks; }
};

// Runs a pass from its start call to the progress query that reports it
// finished, as the utility does: one block, then one progress query.
Pass run_pass(Session& s, std::int32_t (*start)(), std::int32_t (*step)(), std::int32_t (*finished)(std::int32_t*),
              const char* step_name) {
    Pass p;
    // The counters run on through the device's life. Subtracting this copy leaves out the connect,
    // the erase and any earlier pass.
    const dev::Counters c0 = s.device().counters();
    const double caller0 = thread_cpu_seconds();
    const double receiver0 = cpu_seconds(s.receiver_tid());
    const double device0 = cpu_seconds(s.device_tid());
    // The wall clock starts last here and is read first after the loop, so the /proc reads do not
    // count as pass time.
    const auto t0 = Clock::now();

    expect(start(), 1, "pass start");
    std::int32_t percent = 0;
    // The step comes before the query, so even the smallest image counts one block. An answer of 0
    // means there is more to do; the percentage is not used.
    do {
        expect(step(), 1, step_name);
        ++p.blocks;
    } while (finished(&percent) == 0);

    p.seconds = seconds_since(t0);
    p.caller_cpu = thread_cpu_seconds() - caller0;
    p.receiver_cpu = cpu_seconds(s.receiver_tid()) - receiver0;
    p.device_cpu = cpu_seconds(s.device_tid()) - device0;
    const dev::Counters c1 = s.device().counters();
    p.wire_bytes = (c1.bytes_sent - c0.bytes_sent) + (c1.bytes_received - c0.bytes_received);
    return p;
}

// Both passes come from the same Session, so verify reads back what program wrote.
struct Update {
    Pass program, verify;
};

// Each call builds its own device, connection and erased flash, so repetitions do not build on one
// another. If a step throws, the Session's destructor still disconnects.
Update run_update(std::uint32_t baud, const Bytes& image, std::uint32_t latency_ms = 0) {
    Session s(baud, image, true, latency_ms);
    Update u;
    u.program = run_pass(s, MCU_Update_Start, MCU_Update_DoUpdate, MCU_Update_IsUpdateFinish, "MCU_Update_DoUpdate");
    u.verify = run_pass(s, MCU_Update_Check_Start, MCU_Update_DoCheck, MCU_Update_IsCheckFinish, "MCU_Update_DoCheck");
    // Not timed, but an update that does not finish is no update.
    expect(MCU_Update_Finish(), 1, "MCU_Update_Finish");
    expect(MCU_Update_Reboot(), 1, "MCU_Update_Reboot");
    return u;
}

// The repetition whose key is the median (the lower middle one for an even
// count), so that the figures reported together come from one run.
template <typename T, typename Key>
const T& median_run(const std::vector<T>& runs, Key key) {
    // Sorts pointers, so no run is copied and the result refers into the caller's vector, which
    // must outlive it. The vector must not be empty; the check on --repeat sees to that.
    std::vector<const T*> sorted;
    for (const T& r : runs) sorted.push_back(&r);
    std::sort(sorted.begin(), sorted.end(), [&](const T* a, const T* b) { return key(*a) < key(*b); });
    // Three runs pick index 1, the middle one; four runs also pick index 1, the second smallest.
    return *sorted[(sorted.size() - 1) / 2];
}

std::string mib_label(std::uint32_t mib) {
    return std::to_string(mib) + " MiB";
}

void paced(int repeat, std::uint32_t mib) {
    // The command line limits mib to 64, so the product is at most 67,108,864 and fits 32 bits.
    const Bytes image = make_image(mib * kMiB);
    std::vector<Update> runs;
    for (int i = 0; i < repeat; ++i) {
        runs.push_back(run_update(static_cast<std::uint32_t>(kPacedBaud), image));
        const Update& u = runs.back();
        for (const Pass* p : {&u.program, &u.verify}) {
            std::cerr << "paced run " << i + 1 << (p == &u.program ? " program" : " verify ") << ": "
                      << format("%.3f s, bound %.3f s, ratio %.4f, %.0f blocks", p->seconds, p->bound_seconds(),
                                p->seconds / p->bound_seconds(), p->blocks)
                      << "\n";
        }
    }
    // Divides the sums instead of averaging two ratios, so the longer pass weighs more.
    auto ratio = [](const Update& u) {
        return (u.program.seconds + u.verify.seconds) / (u.program.bound_seconds() + u.verify.bound_seconds());
    };
    const Update& m = median_run(runs, ratio);
    const double elapsed = m.program.seconds + m.verify.seconds;
    const double bound = m.program.bound_seconds() + m.verify.bound_seconds();
    const double blocks = m.program.blocks + m.verify.blocks;
    const std::string n = " (median of " + std::to_string(repeat) + ")";
    // With 202 s elapsed, a bound of 200 s and 2048 transactions, the row shows 1.0100 and +0.98
    // ms per transaction, and the goal is met.
    row("Paced 115200 8N1, program + verify of " + mib_label(mib) + ": elapsed / wire-time bound" + n,
        format("%.4f (%.1f s / %.1f s; +%.2f ms per transaction)", elapsed / bound, elapsed, bound,
               (elapsed - bound) / blocks * 1e3),
        "<= 1.02", yes_no(elapsed / bound <= 1.02));
    for (const Pass* p : {&m.program, &m.verify}) {
        const char* name = p == &m.program ? "program" : "verify";
        // Firmware bytes per second against what the line carries of them
        // after framing: the bound's rate.
        const double fw_rate = p->blocks * static_cast<double>(kBlock) / p->seconds;
        // Blocks cancel out of the comparison, so the 95 % goal amounts to bound / elapsed >=
        // 0.95. With 1024 blocks in 100 s against a bound of 98 s, it compares 10486 with 10700
        // B/s, or 98.0 %.
        const double fw_bound = p->blocks * static_cast<double>(kBlock) / p->bound_seconds();
        row(std::string("Paced: firmware throughput, ") + name + " pass",
            format("%.0f B/s = %.1f %% of %.0f B/s after framing", fw_rate, 100.0 * fw_rate / fw_bound, fw_bound),
            ">= 95 %", yes_no(fw_rate >= 0.95 * fw_bound));
    }
}

void unpaced(int repeat, std::uint32_t mib) {
    const Bytes image = make_image(mib * kMiB);
    std::vector<Update> runs;
    for (int i = 0; i < repeat; ++i) {
        runs.push_back(run_update(0, image));
        const Update& u = runs.back();
        for (const Pass* p : {&u.program, &u.verify}) {
            // Split over two calls because format takes at most four numbers.
            std::cerr << "unpaced run " << i + 1 << (p == &u.program ? " program" : " verify ") << ": "
                      << format("%.0f blocks in %.3f s = %.0f blocks/s; CPU per block: caller %.1f us, ", p->blocks,
                                p->seconds, p->blocks_per_second(), p->caller_cpu / p->blocks * 1e6)
                      << format("receiver %.1f us, device %.1f us\n", p->receiver_cpu / p->blocks * 1e6,
                                p->device_cpu / p->blocks * 1e6);
        }
    }
    const std::string n = " (median of " + std::to_string(repeat) + ")";
    for (bool program : {true, false}) {
        // The explicit return type keeps this a reference into runs; a deduced one would copy the
        // Pass.
        auto pass = [program](const Update& u) -> const Pass& { return program ? u.program : u.verify; };
        // Rate and CPU time each get their own median, so the two rows may come from different
        // repetitions.
        const Pass& rate = pass(median_run(runs, [&](const Update& u) { return pass(u).blocks_per_second(); }));
        const Pass& cpu = pass(median_run(runs, [&](const Update& u) { return pass(u).library_cpu_per_block(); }));
        const std::string name = program ? "program pass (WriteMemory)" : "verify pass (ReadMemory)";
        row("Unpaced pty, " + mib_label(mib) + ", " + name + ": blocks per second" + n,
            format("%.0f blocks/s (%.0f us per transaction, wall)", rate.blocks_per_second(),
                   1e6 / rate.blocks_per_second()),
            ">= 2000", yes_no(rate.blocks_per_second() >= 2000));
        // The 500 us limit is the time one transaction has at 2000 blocks per second. The device's
        // share is printed for comparison but not judged.
        row("Unpaced pty, " + name + ": library CPU per transaction" + n,
            format("%.0f us (caller %.0f + receiver %.0f; device %.0f)", cpu.library_cpu_per_block() * 1e6,
                   cpu.caller_cpu / cpu.blocks * 1e6, cpu.receiver_cpu / cpu.blocks * 1e6,
                   cpu.device_cpu / cpu.blocks * 1e6),
            "< 500 us", yes_no(cpu.library_cpu_per_block() < 500e-6));
    }
}

// The paced update behind an adapter with each latency timer, against the
// same update with no timer at all: what a timer costs per transaction.
void latency(int repeat, std::uint32_t mib, const std::vector<std::uint32_t>& timers_ms) {
    const Bytes image = make_image(mib * kMiB);
    auto elapsed = [](const Update& u) { return u.program.seconds + u.verify.seconds; };
    // Returns the median run's elapsed seconds and its transaction count, the latter to spread a
    // timer's cost over.
    auto median_elapsed = [&](std::uint32_t timer_ms) {
        std::vector<Update> runs;
        for (int i = 0; i < repeat; ++i) {
            runs.push_back(run_update(static_cast<std::uint32_t>(kPacedBaud), image, timer_ms));
            std::cerr << "latency " << timer_ms << " ms run " << i + 1 << ": "
                      << format("program %.3f s, verify %.3f s\n", runs.back().program.seconds,
                                runs.back().verify.seconds);
        }
        const Update& m = median_run(runs, elapsed);
        return std::pair{elapsed(m), static_cast<double>(m.program.blocks + m.verify.blocks)};
    };
    // The run without a timer comes first because every later row is relative to it. With the
    // defaults, three repeats and two timers, this makes nine updates.
    const auto [none, transactions] = median_elapsed(0);
    const std::string what = "Paced 115200, program + verify of " + mib_label(mib) + " behind a USB adapter";
    const std::string n = " (median of " + std::to_string(repeat) + ")";
    row(what + ", no latency timer: elapsed" + n, format("%.1f s", none), "-", "-");
    for (const std::uint32_t timer_ms : timers_ms) {
        // Zero is the baseline, which has already been measured.
        if (timer_ms == 0) continue;
        const double with_timer = median_elapsed(timer_ms).first;
        // For example, 205 s against 200 s over 2048 transactions gives +2.5 % and +2.44 ms per
        // transaction.
        const double cost = with_timer / none - 1;
        // Only a 1 ms timer is held to the 2 % goal; longer ones are shown without a verdict.
        const bool low = timer_ms <= 1;
        row(what + ", latency timer " + std::to_string(timer_ms) + " ms: elapsed over no timer" + n,
            format("%.1f s = %+.1f %% (%+.2f ms per transaction)", with_timer, cost * 100,
                   (with_timer - none) / transactions * 1e3),
            low ? "<= 2 %" : "- (what a 1 ms timer saves)", low ? yes_no(cost <= 0.02) : "-");
    }
}

// Shares are fractions of one core, so process_share can exceed 1 when several threads are busy.
// Wakeups are counted as voluntary context switches.
struct Idle {
    double receiver_share = 0;
    double process_share = 0;
    double wakeups_per_second = 0;
};

// User plus system time of all threads, the simulated device's included. The microsecond parts may
// add up to more than a second, which the conversion to double absorbs.
double process_cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

Idle idle_once(double seconds) {
    // The smallest image will do, as no block is transferred. The temporary is needed only while
    // the constructor runs.
    Session s(0, make_image(kBlock), false);
    // Let the connect settle before the window opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto u0 = thread_usage(s.receiver_tid());
    const double process0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto u1 = thread_usage(s.receiver_tid());
    const double process1 = process_cpu_seconds();
    // The sleep may overrun, so the shares are divided by the measured time, not the requested
    // one.
    const double wall = seconds_since(t0);
    if (!u0 || !u1) throw Failure("cannot read the receiver thread's usage");
    Idle r;
    // 5,000,000 ns of CPU time in a 10 s window is a share of 0.0005, shown as 0.050 % in the
    // table.
    r.receiver_share = static_cast<double>(u1->cpu_ns - u0->cpu_ns) * 1e-9 / wall;
    r.process_share = (process1 - process0) / wall;
    r.wakeups_per_second = static_cast<double>(u1->switches - u0->switches) / wall;
    return r;
}

void idle(int repeat, double seconds) {
    std::vector<Idle> runs;
    for (int i = 0; i < repeat; ++i) {
        runs.push_back(idle_once(seconds));
        const Idle& r = runs.back();
        std::cerr << "idle run " << i + 1
                  << format(": receiver %.4f %% of a core, %.0f wakeups/s; whole process %.4f %%\n",
                            r.receiver_share * 100, r.wakeups_per_second, r.process_share * 100);
    }
    // Chosen by the judged figure; the wakeups and process share beside it come from that same
    // run.
    const Idle& m = median_run(runs, [](const Idle& r) { return r.receiver_share; });
    row("Idle, connected, " + format("%.0f", seconds) + " s: receiver thread CPU (median of " + std::to_string(repeat) +
            ")",
        format("%.3f %% of one core (%.0f wakeups/s; whole process %.3f %%)", m.receiver_share * 100,
               m.wakeups_per_second, m.process_share * 100),
        "< 1 %", yes_no(m.receiver_share < 0.01));
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Benchmarks of the update library against the simulated device on a pty (in this process)."};
    int repeat = 3;
    // Shared by the paced, unpaced and latency subcommands, so they have the same default.
    std::uint32_t mib = 1;
    double idle_seconds = 10;
    app.add_option("--repeat", repeat, "Timed runs; the median is reported")->check(CLI::PositiveNumber);
    // Exactly one subcommand must be given, which is why front() below always has an element and
    // one benchmark runs per call.
    app.require_subcommand(1);
    auto* paced_cmd = app.add_subcommand("paced", "Program + verify at 115200 baud against the wire-time bound");
    paced_cmd->add_option("--mib", mib, "Application area in MiB (behind the 64 KiB loader area)")
        ->check(CLI::Range(1u, 64u));
    auto* unpaced_cmd = app.add_subcommand("unpaced", "Program + verify on an instant device");
    unpaced_cmd->add_option("--mib", mib, "Application area in MiB (behind the 64 KiB loader area)")
        ->check(CLI::Range(1u, 64u));
    std::vector<std::uint32_t> timers_ms{16, 1};
    auto* latency_cmd =
        app.add_subcommand("latency", "Paced program + verify behind a USB adapter's latency timer, per setting");
    latency_cmd->add_option("--mib", mib, "Application area in MiB (behind the 64 KiB loader area)")
        ->check(CLI::Range(1u, 64u));
    // The comma delimiter lets "--timers 16,1" stand for two settings.
    latency_cmd->add_option("--timers", timers_ms, "Latency timers in ms, each against no timer")
        ->delimiter(',')
        ->check(CLI::Range(0u, 255u));
    auto* idle_cmd = app.add_subcommand("idle", "Receiver CPU share while connected and idle");
    idle_cmd->add_option("--seconds", idle_seconds, "Length of the idle window")->check(CLI::PositiveNumber);
    CLI11_PARSE(app, argc, argv);

    const std::string which = app.get_subcommands().front()->get_name();
    try {
        if (paced_cmd->parsed()) paced(repeat, mib);
        if (unpaced_cmd->parsed()) unpaced(repeat, mib);
        if (idle_cmd->parsed()) idle(repeat, idle_seconds);
        if (latency_cmd->parsed()) latency(repeat, mib, timers_ms);
    } catch (const std::exception& e) {
        std::cerr << "krm_bench_link: " << e.what() << '\n';
        // Puts the failure into the table as well, so a broken run leaves a visible row rather
        // than a gap.
        row(which + " benchmark", std::string("failed: ") + e.what(), "-", "**no**");
        return 1;
    }
    // A missed goal shows only as a "no" in its row; the exit status tells whether the benchmark
    // ran through.
    return 0;
}
