/*
 * Turns a seed into a repeatable trial of the station and judges the result from the simulated
 * board's flash and request log as well as from the exit code. scenario_for draws the settings,
 * board_options shapes the board from them, and CaseRun runs the station against it, in the
 * calling thread for a single run and in a second thread for the looping one. A copy of the flash
 * taken when the board is put on is the reference for backup and read files. Broken rules collect
 * as text in the Outcome, whose counts are filled in after the station has returned, and Tally
 * adds outcomes up over many seeds.
 */
#include "campaign.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "board_fixture.h"
#include "json_output.h"
#include "station.h"

namespace krm::test::campaign {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Application blocks of 1024 bytes in an image. The flash below has to hold kApp plus these 6144
// bytes, because layout_of copies that far out of it.
constexpr std::uint32_t kBlocks = 6;
constexpr std::uint32_t kFlashSize = 0x20000;
constexpr int kLoopVisits = 2;
// Past the short answer time-out, and inside the quiet wait before a retry.
constexpr std::uint32_t kLateMs = kShortTimings.answer_ms + kShortTimings.answer_ms / 2;
// How long a step of a case may take before the case counts as hung: far
// beyond any run of a few blocks with its retries.
constexpr auto kCaseLimit = 60s;

// scenario_for casts a draw of 0 to 3 to this type, so a new enumerator needs a larger modulus
// there, and a changed order gives existing seeds another meaning.
enum class Before { OldImage, SameImage, SameImageUnfinished, Erased };

const char* before_name(Before before) {
    switch (before) {
        case Before::OldImage:
            return "another image, finished";
        case Before::SameImage:
            return "this image, finished";
        case Before::SameImageUnfinished:
            return "this image, not finished";
        case Before::Erased:
            return "erased";
    }
    return "?";
}

// Holds what one seed decides. It is filled once by scenario_for and then read by the board
// set-up, the station options and the checks, so that they agree on the same image and settings.
struct Scenario {
    std::uint32_t seed = 0;
    Operation operation = Operation::Update;
    Before before = Before::OldImage;
    int retries = 0;
    std::uint32_t one_in = 0;  // the device lies at one request in this many
    Bytes image;

    // Starts with the seed, so that a reported break names the number that run_case needs to
    // repeat it.
    std::string words() const {
        return std::string("seed ") + std::to_string(seed) + ": " + operation_name(operation) + ", board holds " +
               before_name(before) + ", --retries " + std::to_string(retries) + ", a lie at one request in " +
               std::to_string(one_in);
    }
};

Scenario scenario_for(std::uint32_t seed) {
    // The same seed gives the same sequence from this generator, and plain remainders are used
    // because the results of the standard distributions differ between libraries. The order of the
    // draws is part of a seed's meaning: a new draw put before an existing one would change the
    // scenarios of known seeds.
    std::mt19937 random(seed);
    Scenario s;
    s.seed = seed;
    // Taken from the seed itself and not drawn, so any seven consecutive seeds cover the seven
    // operations once. Seed 15 gives 15 % 7 = 1, SkipIfSame.
    s.operation = static_cast<Operation>(seed % kOperations);
    s.before = static_cast<Before>(random() % 4);
    s.retries = static_cast<int>(random() % 3);
    static constexpr std::uint32_t kOneIn[] = {6, 12, 25};
    s.one_in = kOneIn[random() % std::size(kOneIn)];
    s.image = make_image(kApp + kBlocks * 1024, "KR442CMP", seed);
    // One blank block, for --skip-blank to leave out.
    const std::uint32_t blank = random() % kBlocks;
    // With blank = 2 this fills 1024 bytes from kApp + 2048 on. The block lies within the image,
    // so the flash must still read 0xFF there after a run that skipped it.
    std::fill_n(s.image.begin() + kApp + blank * 1024, 1024, std::uint8_t{0xFF});
    return s;
}

// Builds the board for one visit. Both visits of a loop start from the same content, but the visit
// number gives them different serials and different lies.
dev::Options board_options(const Scenario& s, int visit) {
    dev::Options o;
    o.flash_size = kFlashSize;
    switch (s.before) {
        case Before::OldImage:
            // Same length as the image but made with another tag and the next seed, so an update
            // that writes nothing is caught by the flash comparison.
            o.preset = make_image(s.image.size(), "KR442OLD", s.seed + 1);
            o.finished = true;
            break;
        case Before::SameImage:
            o.preset = s.image;
            o.finished = true;
            break;
        case Before::SameImageUnfinished:
            o.preset = s.image;
            o.finished = false;
            break;
        // No preset is given here. Each branch sets finished, which the line after the switch
        // dereferences.
        case Before::Erased:
            o.finished = false;
            break;
    }
    // A finished board runs its application; any other waits in the loader.
    o.initial_mode = *o.finished ? 0 : 1;
    // The fifth entry of the record is the one describe() reads back as the serial: seed 12 on its
    // second visit gives SN-12-2.
    o.info_record[4] = "SN-" + std::to_string(s.seed) + "-" + std::to_string(visit);
    o.chaos.one_in = s.one_in;
    // Unsigned arithmetic, so a large seed wraps round and still gives a fixed value. Seed 3 on
    // visit 2 gives 3 * 7919 + 2 = 23759.
    o.chaos.seed = s.seed * 7919u + static_cast<std::uint32_t>(visit);
    o.chaos.late_ms = kLateMs;
    return o;
}

// A board's flash in the layout of an image of `length` application bytes,
// as a backup or a read writes it.
Bytes layout_of(const Bytes& flash, std::size_t length) {
    // Whatever is not copied below stays 0xFF, so a file that carries other bytes between the 16
    // at 0xFFE0 and the application fails the comparison.
    Bytes copy(kApp + length, 0xFF);
    std::copy_n(flash.begin() + 0xFFE0, 16, copy.begin() + 0xFFE0);
    std::copy_n(flash.begin() + kApp, length, copy.begin() + kApp);
    return copy;
}

// Whether the board acknowledged a restart: a Reboot whose answer left the
// device whole (late, twice or held back behind later answers, perhaps, but
// not lost, corrupted, under another command or refusing). A held answer
// counts only once it has been sent.
bool restart_acknowledged(const dev::Device& board) {
    for (const dev::Request& r : board.requests()) {
        if (!r.valid || r.group != dev::cmd::kControl || r.command != dev::cmd::kReboot || !r.answered) continue;
        const bool whole = std::none_of(r.faults.begin(), r.faults.end(), [](dev::FaultKind k) {
            return k == dev::FaultKind::Silent || k == dev::FaultKind::FlipBit || k == dev::FaultKind::Command ||
                   k == dev::FaultKind::Reply || k == dev::FaultKind::ParamCount;
        });
        // The answer must be exactly the one status byte; a longer answer that begins with it does
        // not count.
        if (whole && r.answer == Bytes{dev::kStatusOk}) return true;
    }
    return false;
}

// Counts faults, not requests: a request whose answer suffered two faults adds two.
std::uint64_t lies_told(const dev::Device& board) {
    std::uint64_t n = 0;
    for (const dev::Request& r : board.requests()) n += r.faults.size();
    return n;
}

struct HeldAnswers {
    std::uint64_t held = 0;
    std::uint64_t sent = 0;
    std::uint64_t same_command = 0;
};

// The answers the board held back, those of them it has sent, and those
// that went just ahead of an answer to the same command.
HeldAnswers answers_held(const dev::Device& board) {
    HeldAnswers n;
    // A local list, because sent_ahead_of is an index into the board's requests and has to be
    // resolved in the same list that is being walked.
    const std::vector<dev::Request> requests = board.requests();
    for (const dev::Request& r : requests) {
        if (std::find(r.faults.begin(), r.faults.end(), dev::FaultKind::Hold) == r.faults.end()) continue;
        ++n.held;
        if (!r.sent_ahead_of) continue;
        ++n.sent;
        const dev::Request& next = requests.at(*r.sent_ahead_of);
        // The comparison adds 1 or 0. Group and command must both match, as a command number alone
        // does not identify a request.
        n.same_command += next.group == r.group && next.command == r.command;
    }
    return n;
}

// Tests the condition before the deadline, so one that already holds succeeds even with a limit of
// zero, and one that comes true during the last sleep is still seen. The steady clock keeps the
// limit unaffected by changes of the system time.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::size_t requests_of_command(const dev::Device& board, std::uint8_t group, std::uint8_t command) {
    std::size_t n = 0;
    for (const dev::Request& r : board.requests()) n += r.valid && r.group == group && r.command == command;
    return n;
}

// Runs one case from set-up to verdict. The fixture keeps boards after they are taken off, which
// lets run() and run_loop() examine them once the station has ended.
class CaseRun {
public:
    explicit CaseRun(std::uint32_t seed) : s_(scenario_for(seed)) {
        outcome_.seed = seed;
        outcome_.operation = s_.operation;
        outcome_.scenario = s_.words();
        image_path_ = dir_.write("fw.bin", s_.image);
        report_ = (dir_.path() / "report.jsonl").string();
        file_ = (dir_.path() / "board.bin").string();
    }

    Outcome run() {
        if (s_.operation == Operation::Loop)
            run_loop();
        else
            run_once();
        // Counted after the station has returned or its thread has been joined, so the request
        // logs no longer grow and late sends of held answers are included.
        for (const auto& board : fixture_.boards()) {
            outcome_.lies += lies_told(*board);
            const HeldAnswers held = answers_held(*board);
            outcome_.held += held.held;
            outcome_.held_sent += held.sent;
            outcome_.held_same_command += held.same_command;
        }
        return outcome_;
    }

private:
    cli::StationOptions station_options() {
        cli::StationOptions o;
        o.ports = {fixture_.port()};
        o.run.image_path = image_path_;
        o.run.retries = s_.retries;
        o.run.style = cli::ProgressStyle::Silent;
        o.report = report_;
        // Captures this, so the options must not outlive the CaseRun. In a loop it is called from
        // the station's thread.
        o.new_session = [this] { return fixture_.new_session(); };
        switch (s_.operation) {
            case Operation::SkipIfSame:
                o.run.skip_if_same = true;
                break;
            case Operation::SkipBlank:
                o.run.skip_blank = true;
                break;
            case Operation::Backup:
                o.run.backup_path = file_;
                break;
            case Operation::Read:
                o.operation = cli::Operation::Read;
                o.out = file_;
                // The length counts application bytes from kApp on, 6 * 1024 = 6144 here, and
                // check_board derives the expected file from the same difference.
                o.length = static_cast<std::uint32_t>(s_.image.size() - kApp);
                break;
            case Operation::Verify:
                o.operation = cli::Operation::Verify;
                break;
            case Operation::Loop:
                o.loop = true;
                break;
            case Operation::Update:
                break;
        }
        return o;
    }

    void broke(const std::string& rule) { outcome_.breaks.push_back(s_.words() + ": " + rule); }

    void run_once() {
        const dev::Device& board = fixture_.put_on(board_options(s_, 1));
        // Copied before the station starts, since an update overwrites the flash that the backup
        // is later compared with.
        const Bytes before = board.flash();
        std::ostringstream out, err;
        cli::Console console{out, err, {}, [] { return false; }};
        outcome_.exit_code = static_cast<int>(cli::run_station(station_options(), console));
        const std::vector<json> records = json_lines(file_text(report_));
        // A wrong count is noted and the board is still checked, so one case can report several
        // breaks.
        if (records.size() != 1) broke(std::to_string(records.size()) + " records for one board");
        check_board(outcome_.exit_code, board, before);
    }

    // Two boards, one after the other, on a station that loops. Each is
    // taken off once its record is in and the station has looked twice
    // whether it is still there; the next is put on once the station has
    // found the fixture empty.
    void run_loop() {
        // The station's thread uses these locals by reference, so the join below must come before
        // the function leaves. The stop flag is atomic because both threads touch it; exit_code is
        // plain and is read only after the join.
        std::atomic<bool> stop{false};
        std::ostringstream out, err;
        cli::Console console{out, err, {}, [&] { return stop.load(); }};
        int exit_code = -1;
        const cli::StationOptions options = station_options();
        std::thread station([&] { exit_code = static_cast<int>(cli::run_station(options, console)); });
        std::vector<Bytes> befores;
        for (int visit = 1; visit <= kLoopVisits; ++visit) {
            const dev::Device& board = fixture_.put_on(board_options(s_, visit));
            befores.push_back(board.flash());
            if (!wait_for([&] { return complete_records(report_) >= static_cast<std::size_t>(visit); }, kCaseLimit))
                broke("no record for board " + std::to_string(visit) + " within a minute");
            // The baseline is taken once the record is in, so the GetMode requests of the update
            // itself do not count as looks: with 4 logged so far, the wait ends at 6.
            const std::size_t polls = requests_of_command(board, dev::cmd::kQuery, dev::cmd::kGetMode);
            wait_for([&] { return requests_of_command(board, dev::cmd::kQuery, dev::cmd::kGetMode) >= polls + 2; },
                     kCaseLimit);
            // Read before the board is taken off, so that an open of the empty fixture straight
            // after the removal is not missed.
            const std::size_t empty = fixture_.empty_opens();
            fixture_.take_off();
            wait_for([&] { return fixture_.empty_opens() > empty; }, kCaseLimit);
        }
        stop = true;
        station.join();
        outcome_.exit_code = exit_code;
        const std::vector<json> records = json_lines(file_text(report_));
        // Records are matched to boards by position. With one missing or doubled, the pairs would
        // be wrong and give misleading breaks, so the case ends here with the details needed to
        // explain the count.
        if (records.size() != static_cast<std::size_t>(kLoopVisits)) {
            broke(std::to_string(records.size()) + " records for " + std::to_string(kLoopVisits) +
                  " board visits: " + describe(records) + "; " + departure_lies());
            return;
        }
        // Uses the exit code in each board's record, because the station's own exit code covers
        // the whole loop and cannot tell the boards apart.
        for (std::size_t i = 0; i < records.size(); ++i)
            check_board(records[i].at("exit_code").get<int>(), *fixture_.boards()[i], befores[i]);
    }

    // The records as result, exit code and the board's serial.
    static std::string describe(const std::vector<json>& records) {
        std::string text;
        for (const json& r : records) {
            // The device entry need not be an object, for instance when the station learned
            // nothing about the board, and then the serial is given as unknown.
            const json& device = r.at("device");
            const std::string serial = device.is_object() && device.at("info_record").is_array()
                                           ? device.at("info_record").at(4).get<std::string>()
                                           : "serial unknown";
            text += (text.empty() ? "" : ", ") + r.at("result").get<std::string>() + " (exit " +
                    std::to_string(r.at("exit_code").get<int>()) + ", " + serial + ")";
        }
        return text;
    }

    // The lies each board told to GetMode, the station's question whether
    // a board is there.
    std::string departure_lies() const {
        std::string text;
        for (std::size_t i = 0; i < fixture_.boards().size(); ++i) {
            std::size_t asked = 0;
            std::string lies;
            for (const dev::Request& r : fixture_.boards()[i]->requests()) {
                if (!r.valid || r.group != dev::cmd::kQuery || r.command != dev::cmd::kGetMode) continue;
                // Numbers the valid GetMode requests from 1, so a lie marked #3 belongs to the
                // third one. A request with two faults appears twice under the same number.
                ++asked;
                for (const dev::FaultKind k : r.faults)
                    lies += " #" + std::to_string(asked) + " " + std::string(dev::fault_kind_name(k));
            }
            text += "board " + std::to_string(i + 1) + ": " + std::to_string(asked) + " GetMode," +
                    (lies.empty() ? " no lie" : lies) + (i + 1 < fixture_.boards().size() ? "; " : "");
        }
        return text;
    }

    // Judges one board after its run. A failing exit code is accepted as it is, since the device
    // lies; what is checked then is the content of a file left behind.
    void check_board(int exit_code, const dev::Device& board, const Bytes& before) {
        const bool holds = static_cast<bool>(flash_holds(board, s_.image));
        const std::size_t length = s_.image.size() - kApp;
        switch (s_.operation) {
            case Operation::Read:
                if (exit_code == 0 && !fs::exists(file_)) broke("read exit 0 without the file");
                break;
            case Operation::Verify:
                if (exit_code == 0 && !holds) broke("verify exit 0, but the flash does not hold the image");
                if (exit_code == 0 && !board.finished()) broke("verify exit 0 for a board not finished");
                break;
            // Takes in the plain update, both skip variants, the backup and the loop. A run that
            // skips writing because the image is already there has to meet the same three
            // conditions.
            default:
                if (exit_code != 0) break;
                if (!holds) broke("exit 0, but the flash does not hold the image");
                if (!board.finished()) broke("exit 0, but the board's update is not finished (status 0)");
                if (!restart_acknowledged(board)) broke("exit 0, but the board acknowledged no restart");
                break;
        }
        // Not tied to the operation or the exit code, so a partial file from a failed run is a
        // break too. The expected bytes come from the copy made earlier, as the flash may have
        // changed since.
        if (fs::exists(file_) && file_bytes(file_) != layout_of(before, length))
            broke("the backup or read file does not hold what the board held before (exit " +
                  std::to_string(exit_code) + ")");
        if (s_.operation == Operation::Backup && exit_code == 0 && !fs::exists(file_))
            broke("--backup exit 0 without the backup");
    }

    const Scenario s_;
    TempDir dir_;
    BoardFixture fixture_;
    std::string image_path_, report_, file_;
    Outcome outcome_;
};

}  // namespace

const char* operation_name(Operation operation) {
    switch (operation) {
        case Operation::Update:
            return "update";
        case Operation::SkipIfSame:
            return "update --skip-if-same";
        case Operation::SkipBlank:
            return "update --skip-blank";
        case Operation::Backup:
            return "update --backup";
        case Operation::Read:
            return "read --out";
        case Operation::Verify:
            return "verify";
        case Operation::Loop:
            return "update --loop";
    }
    // Reached only by a value outside the enumeration. Without a default label, a compiler that
    // checks switches can point out an operation that has no name here.
    return "?";
}

// The Outcome is returned by value, so it outlasts the CaseRun with its directory and fixture,
// which end with this statement.
Outcome run_case(std::uint32_t seed) {
    return CaseRun(seed).run();
}

void Tally::add(const Outcome& outcome) {
    ++cases_;
    lies_ += outcome.lies;
    held_ += outcome.held;
    held_sent_ += outcome.held_sent;
    held_same_command_ += outcome.held_same_command;
    // The name is the key, so two operations with the same text would be counted together. A first
    // use creates the entry at zero before it is raised.
    ++by_operation_[operation_name(outcome.operation)];
    ++by_exit_[outcome.exit_code];
    breaks_.insert(breaks_.end(), outcome.breaks.begin(), outcome.breaks.end());
}

std::string Tally::summary() const {
    std::string text = std::to_string(cases_) + " cases (";
    bool first = true;
    // The map goes by the text of the name, not by the enumeration: "read --out" comes first and
    // "verify" last. Operations that did not occur are left out, and exit codes below follow in
    // rising order.
    for (const auto& [operation, n] : by_operation_) {
        text += (first ? "" : ", ") + operation + " " + std::to_string(n);
        first = false;
    }
    text += "), " + std::to_string(lies_) + " lies told (" + std::to_string(held_) + " answers held back, " +
            std::to_string(held_sent_) + " of them sent after later ones, " + std::to_string(held_same_command_) +
            " ahead of the same command's); exit codes";
    for (const auto& [code, n] : by_exit_) text += " " + std::to_string(code) + " x" + std::to_string(n);
    return text + "; " + std::to_string(breaks_.size()) + " rule breaks";
}

}  // namespace krm::test::campaign
