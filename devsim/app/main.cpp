// krm4420-devsim: the simulated KRM4420 loader as a program. Prints the pty's
// path as its first line and serves until SIGINT or SIGTERM.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "device.h"
#include "frame_codec.h"
#include "krm4420_version.h"

namespace {

using krm::devsim::Request;

// Reads exactly N bytes from 2*N hex digits, with no prefix or separators: for N = 6, twelve
// digits. The result is built in a local array and copied to out only when every pair has parsed,
// so a failed call leaves out as it was. main depends on this when it ignores the result for the
// environment's key.
template <std::size_t N>
bool parse_hex(const std::string& text, std::array<std::uint8_t, N>& out) {
    if (text.size() != 2 * N) return false;
    std::array<std::uint8_t, N> parsed{};
    for (std::size_t i = 0; i < N; ++i) {
        const std::string pair = text.substr(2 * i, 2);
        char* end = nullptr;
        const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
        // strtoul alone would accept a leading blank or sign, so "+5" would pass as 5; the
        // isxdigit test on the first character rules that out. The end pointer catches a bad
        // second character: "5g" stops after one digit.
        if (end != pair.c_str() + 2 || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
        parsed[i] = static_cast<std::uint8_t>(v);
    }
    out = parsed;
    return true;
}

// Reads the whole file in binary, so no byte is translated. A file that cannot be opened throws,
// which main turns into exit code 2.
std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open image " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state and the write then does nothing, so this
    // one check reports that case as well.
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Assembles a little-endian 32-bit value: the bytes 00 00 01 08 give 0x08010000. Each byte is
// widened before its shift, since a plain int would overflow when a high byte moves up by 24. With
// fewer than four bytes left it returns 0, so a frame with short parameters can still be logged.
std::uint32_t le32(const std::vector<std::uint8_t>& p, std::size_t at) {
    if (p.size() < at + 4) return 0;
    return static_cast<std::uint32_t>(p[at]) | static_cast<std::uint32_t>(p[at + 1]) << 8 |
           static_cast<std::uint32_t>(p[at + 2]) << 16 | static_cast<std::uint32_t>(p[at + 3]) << 24;
}

// One line per received frame. The unlock key and the finish pattern are
// never shown: only their length.
std::string describe(const Request& r, std::uint64_t index) {
    std::ostringstream s;
    s << "devsim: #" << index << ' ';
    // A frame that failed to decode is reported by its wire length alone, and the function returns
    // before it looks at the group, command or parameters.
    if (r.decode_result != krm::frame::kOk) {
        s << (r.decode_result == krm::frame::kBadCrc ? "bad CRC" : "bad frame") << ", " << r.wire.size()
          << " wire bytes, ignored";
        return s.str();
    }
    char hdr[32];
    std::snprintf(hdr, sizeof hdr, "%02X:%02X ", r.group, r.command);
    s << hdr << krm::devsim::command_name(r.group, r.command);
    if (!r.valid) {
        s << " to address " << static_cast<int>(r.address) << ", ignored";
        return s.str();
    }
    namespace cmd = krm::devsim::cmd;
    // Starts out as an empty string, so a request without parameters adds nothing to the line. The
    // two memory commands show the words at offsets 0 and 4 as address and length, for example "
    // 0x08010000 +256". Other commands show just a byte count, which is what keeps the key and the
    // pattern out of the log; a new branch here has to respect that.
    char detail[64] = {};
    if (r.group == cmd::kControl && r.command == cmd::kWriteMemory)
        std::snprintf(detail, sizeof detail, " 0x%08X +%u", le32(r.params, 0), le32(r.params, 4));
    else if (r.group == cmd::kQuery && r.command == cmd::kReadMemory)
        std::snprintf(detail, sizeof detail, " 0x%08X +%u", le32(r.params, 0), le32(r.params, 4));
    else if (!r.params.empty())
        std::snprintf(detail, sizeof detail, " (%zu parameter bytes)", r.params.size());
    s << detail;
    // The order of the cases matters. The first needs all three signs of silence, so an answer
    // that was built but not sent still shows its content below, followed by the note that it was
    // held back or suppressed. One-byte answers are shown as a value for control commands and
    // GetMode, others by their size.
    if (!r.executed && r.answer.empty() && !r.answered)
        s << " -> no answer";
    else if (r.group == cmd::kControl && r.answer.size() == 1)
        s << " -> status " << static_cast<int>(r.answer[0]);
    else if (r.group == cmd::kQuery && r.command == cmd::kGetMode && r.answer.size() == 1)
        s << " -> mode " << static_cast<int>(r.answer[0]);
    else
        s << " -> " << r.answer.size() << " bytes";
    if (!r.executed) s << ", not carried out";
    // A held answer and a suppressed one both arrive here as not answered; the Hold fault in the
    // request's list is what tells them apart.
    const bool held = std::find(r.faults.begin(), r.faults.end(), krm::devsim::FaultKind::Hold) != r.faults.end();
    if (!r.answered) s << (held ? ", answer held back" : ", answer suppressed");
    for (const auto kind : r.faults) s << " [" << krm::devsim::fault_kind_name(kind) << ']';
    return s.str();
}

}  // namespace

// Works in three stages: parse the options, turn them into device options, then run the device
// until a signal comes. Exit code 2 means the settings could not be used, 1 that running or saving
// failed, and 0 a normal stop. Standard output carries the pty's path for a calling program to
// read, so the log and the error messages written here go to standard error.
int main(int argc, char** argv) {
    CLI::App app{
        "Simulated KRM4420 loader on a pseudo-terminal.\n"
        "Prints the pty's path as the first line of standard output (hand it to the library as\n"
        "KRM4420_MCU_PORT) and serves until SIGINT or SIGTERM, then exits with 0.",
        "krm4420-devsim"};
    app.get_formatter()->column_width(30);

    krm::devsim::Options options;
    unsigned mode = 0;
    std::uint32_t flash_size = krm::devsim::kDefaultFlashSize;
    std::vector<std::string> fault_specs;
    std::string image_path, save_path, link_path, unlock_key, finish_pattern;
    bool verbose = false;

    // The range check matters for the later cast to one byte: without it, 256 would silently
    // become mode 0.
    app.add_option("--mode", mode, "Initial mode: 0 application, 1 update mode")->check(CLI::Range(0u, 255u));
    app.add_option("--flash-size", flash_size, "Flash size in bytes (decimal or 0x hex), at least 0x10000")
        ->check(CLI::Range(0x10000u, 0x10000000u));
    app.add_option("--baud", options.baud, "Pace both directions at this rate, 10 bits per byte (0: unpaced)");
    app.add_option("--latency", options.latency_ms,
                   "Hold answers back as a USB serial adapter with this latency timer (ms) would: until 62 bytes "
                   "wait or the timer runs out (0: off)")
        ->check(CLI::Range(0u, 255u));
    app.add_option("--fault", fault_specs, "Inject a fault (repeatable):\n" + krm::devsim::fault_syntax_help());
    app.add_option("--noise-tx", options.noise.tx_one_in, "Corrupt one byte in K of the answers' bytes (0: off)");
    app.add_option("--noise-rx", options.noise.rx_one_in, "Corrupt one byte in K of the received bytes (0: off)");
    app.add_option("--noise-seed", options.noise.seed, "Seed of the line noise");
    app.add_option("--chaos", options.chaos.one_in,
                   "Lie at one request in N: duplicate, delay, lose or corrupt its answer, lose the request, answer "
                   "for another address or command, acknowledge without doing, refuse, hold its answer back until "
                   "after later ones (0: off)");
    app.add_option("--chaos-seed", options.chaos.seed, "Seed of the lies (the same seed tells the same lies)");
    app.add_option("--chaos-late", options.chaos.late_ms, "How late a late answer comes, in ms (default 2500)");
    app.add_option("--image", image_path, "Preload the flash with this image (a raw copy from 0x08000000 on)")
        ->check(CLI::ExistingFile);
    app.add_option("--save-flash", save_path, "Write the whole flash to this file on exit");
    app.add_option("--link", link_path, "Make a symbolic link to the pty's slave here (removed on exit)");
    app.add_option("--unlock-key", unlock_key,
                   "Unlock key, 12 hex digits (default: KRM4420_UNLOCK_KEY from the environment, else the build's)");
    app.add_option("--finish-pattern", finish_pattern, "Finish pattern, 32 hex digits (default: the build's)");
    app.add_flag("--verbose,-v", verbose, "One line per received frame on standard error");
    app.set_version_flag("--version", std::string("krm4420-devsim ") + KRM4420_VERSION_STRING);
    app.footer(
        "Examples:\n"
        "  krm4420-devsim --link /tmp/krm4420 --baud 115200\n"
        "  krm4420-devsim --baud 115200 --latency 16     behind an FTDI adapter with its default timer\n"
        "  krm4420-devsim --fault silent:3:3            EraseFlash gets no answer (and erases nothing)\n"
        "  krm4420-devsim --fault reply:2:1:1:1:02      the first GetMode answers mode 2\n"
        "  krm4420-devsim --fault late:3:4:5:1:2500     the fifth WriteMemory is answered after 2500 ms\n"
        "  krm4420-devsim --fault hold:2:4:1:1:3        the first ReadMemory is answered after three later answers\n"
        "  krm4420-devsim --fault dropline:*:*:10       the line drops at the tenth request\n"
        "  krm4420-devsim --noise-tx 5000 --noise-seed 7 --image old.bin --save-flash flash.bin\n"
        "  krm4420-devsim --chaos 20 --chaos-seed 42       a lie at one request in 20, the same lies every time");
    // Returns from main at once for --help, --version and bad arguments, so no device exists yet
    // at that point.
    CLI11_PARSE(app, argc, argv);

    try {
        options.initial_mode = static_cast<std::uint8_t>(mode);
        options.flash_size = flash_size;
        // Specifications are parsed inside the try block, so an exception from one ends the
        // program with exit code 2 before any pty is opened.
        for (const auto& spec : fault_specs) options.faults.push_back(krm::devsim::parse_fault(spec));
        if (unlock_key.empty()) {
            // Like the library: a valid key in the environment wins over the build's.
            if (const char* env = std::getenv("KRM4420_UNLOCK_KEY")) parse_hex(env, options.unlock_key);
        } else if (!parse_hex(unlock_key, options.unlock_key)) {
            throw std::invalid_argument("--unlock-key needs exactly 12 hex digits");
        }
        if (!finish_pattern.empty() && !parse_hex(finish_pattern, options.finish_pattern))
            throw std::invalid_argument("--finish-pattern needs exactly 32 hex digits");
        if (!image_path.empty()) {
            options.preset = read_file(image_path);
            // An image that exactly fills the flash is accepted: with --flash-size 0x10000, 65536
            // bytes pass and 65537 are refused.
            if (options.preset.size() > flash_size)
                throw std::invalid_argument("image " + image_path + " is larger than the flash (" +
                                            std::to_string(options.preset.size()) + " > " + std::to_string(flash_size) +
                                            " bytes)");
        }
    } catch (const std::exception& e) {
        std::cerr << "krm4420-devsim: " << e.what() << '\n';
        return 2;
    }

    // The signals are taken by sigwait below; the device's thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Has to come before the device is constructed, or its thread would start with the signals
    // unblocked. An unblocked SIGINT or SIGTERM would take its default action and end the process,
    // skipping the link's removal and the saving of the flash. Up to this line that default is
    // harmless, as there is nothing to undo.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        krm::devsim::Device device(options);
        options.preset.clear();
        if (verbose) {
            // The count lives on the heap because std::function may copy the lambda, and all
            // copies have to share one number. It is incremented before use, so the first frame is
            // #1.
            auto counter = std::make_shared<std::uint64_t>(0);
            device.on_request([counter](const Request& r) { std::cerr << describe(r, ++*counter) << '\n'; });
        }
        if (!link_path.empty()) {
            std::error_code ec;
            // Replaces a link left over from an earlier run. symlink_status does not follow the
            // link, so one whose pty is gone is recognised too. An ordinary file at that path is
            // not removed; create_symlink then throws and the program ends with exit code 1.
            if (std::filesystem::is_symlink(std::filesystem::symlink_status(link_path)))
                std::filesystem::remove(link_path, ec);
            std::filesystem::create_symlink(device.slave_path(), link_path);
        }
        // Printed after the link is made, so a program that waits for this line can use either
        // path. endl flushes, without which a reader on a pipe could wait for the line until exit.
        std::cout << device.slave_path() << std::endl;

        int signal = 0;
        // Blocks the main thread until one of the two signals is pending; requests are served on
        // the device's thread meanwhile.
        sigwait(&signals, &signal);
        // Stopping comes before the flash is read for saving, so the file is written after serving
        // has ended.
        device.stop();
        if (verbose) std::cerr << "devsim: " << (signal == SIGINT ? "SIGINT" : "SIGTERM") << ", stopping\n";
        if (!link_path.empty()) {
            std::error_code ec;
            // The error code is ignored on purpose of keeping the shutdown going: a link that is
            // already gone must not prevent the flash from being saved.
            std::filesystem::remove(link_path, ec);
        }
        if (!save_path.empty()) write_file(save_path, device.flash());
    } catch (const std::exception& e) {
        std::cerr << "krm4420-devsim: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
