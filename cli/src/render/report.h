// Machine-readable results: one JSON object per line (JSON Lines). Events
// while boards work, and one final record per board that a production line
// keeps (--report appends the records to a file). The schema is versioned:
// kSchema changes when a field changes meaning or goes away; a field added
// leaves it as it is (a reader skips fields it does not know).
// 2: a record says its failure's cause; lines are ASCII only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krm4420/error.h"
#include "krm4420/files.h"
#include "krm4420/lab.h"
#include "krm4420/ports.h"
#include "updater.h"

namespace krm::cli {

inline constexpr int kSchema = 2;

// "2026-12-17T06:40:00.123Z" for now.
std::string utc_timestamp();

// How a board's work ended. None: no record yet (a port still waiting).
enum class BoardResult { None, Passed, UpToDate, Failed, Interrupted, Differs, Unfinished };

// The result's name in records and the summary: "passed", "up-to-date",
// "failed", "interrupted", "differs", "unfinished"; "" for None.
std::string_view result_name(BoardResult result);

// Passed or already up to date: the board holds the image it should.
inline bool succeeded(BoardResult result) {
    return result == BoardResult::Passed || result == BoardResult::UpToDate;
}

// One board's final record.
struct BoardRecord {
    std::string operation;  // "update", "info", "read", "verify"
    std::string port;
    std::string position;                     // the fixture position's name, "" when the port has none
    ports::UsbIdentity usb;                   // of the board's adapter, when the port list knows it
    std::map<std::string, std::string> tags;  // --tag and the station file's tags
    std::optional<DeviceInfo> device;
    std::optional<ImageFacts> image;
    // Passed, Failed, Interrupted; for an update also UpToDate; for verify
    // also Differs and Unfinished.
    BoardResult result = BoardResult::None;
    std::string failed_step;                   // the step's name in the exit code table, when failed
    std::optional<std::int32_t> library_code;  // the failing export's or command's code
    // Why it failed, was interrupted or differs, as the library knows it.
    std::optional<Error> cause;
    int exit_code = 0;
    std::vector<std::string> messages;  // the failure report's lines, or the success message
    StepTimes steps;
    int retries = 0;
    std::uint32_t blocks_skipped = 0;
    std::string started;  // ISO 8601 UTC
    std::string ended;
    double seconds = 0;
    // read/verify/info --id: what the board holds. The ID is empty both for
    // an erased ID block and for one that begins with a 0x00 byte; the flag
    // tells them apart.
    std::optional<std::string> board_id;
    bool id_block_erased = false;
    std::optional<std::uint32_t> first_difference;
    std::optional<std::uint32_t> differing_blocks;
    std::optional<std::string> output_file;
    std::optional<std::uint32_t> bytes_read;
    // update --backup: the file that holds this board's flash as it was.
    std::optional<std::string> backup_file;
    // --trace, trace_dir: the file with the frames of this board's port.
    std::optional<std::string> trace_file;
};

std::string record_json(const BoardRecord& record);

// Events, each one line.
std::string event_board_started(const std::string& port, const std::string& operation);
std::string event_step(const std::string& port, std::string_view step, bool started, bool ok, double seconds);
std::string event_progress(const std::string& port, std::string_view step, int percent, std::uint64_t done,
                           std::uint64_t total);
std::string event_retry(const std::string& port, std::string_view step, int attempt, int limit, std::int32_t code);

// A JSON Lines sink shared by the boards' threads: whole lines, in order,
// each flushed as written. A failed write is kept and reported, as the
// report file's is: records lost on a full disk are never lost without a word.
class JsonLines {
public:
    explicit JsonLines(std::FILE* stream) : stream_(stream) {}
    // False when the line could not be written.
    bool write(const std::string& line);
    // The first failure ("writing JSON Lines to standard output failed: No space left on device").
    std::optional<std::string> error() const;

private:
    mutable std::mutex mutex_;
    std::FILE* stream_;
    std::optional<std::string> error_;
};

// --report FILE: final records appended, one per line, each line with its
// newline in one write at the file's end, so that stations appending to one
// report never split each other's records. A failed write is kept and
// reported: a station's log is never lost without a word.
class ReportFile {
public:
    // Opens FILE for appending; error() says why when it cannot.
    explicit ReportFile(const std::string& path);
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    bool append(const std::string& line);
    // The first failure ("writing the report report.jsonl failed: No space left on device").
    std::optional<std::string> error() const;

private:
    mutable std::mutex mutex_;
    std::string path_;
    AppendFile file_;
    std::optional<std::string> error_;
};

}  // namespace krm::cli
