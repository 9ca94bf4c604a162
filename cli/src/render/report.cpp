/*
 * Builds the JSON text of events and final board records, and writes such lines to a stream or a
 * report file. Small helpers turn each part of a record into a JsonObject, record_json and the
 * event functions put the parts together, and json_dump makes one line of the result. JsonLines
 * and ReportFile then take finished lines without looking at their content. Each sink guards
 * itself with its own mutex, returns false for a failed write and keeps the first error for the
 * caller to ask for later.
 */
#include "report.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

#include "json_text.h"

namespace krm::cli {
namespace {

// Seconds to the millisecond, as a number.
double seconds_value(double seconds) {
    // 1.23456 becomes 1235 / 1000 = 1.235.
    return std::round(seconds * 1000) / 1000;
}

std::string hex32(std::uint32_t v) {
    // Eight digits with leading zeros, so 134283264 gives "0x08010000"; with the terminator that
    // takes 11 of the 16 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

template <typename T>
JsonObject or_null(const std::optional<T>& value) {
    return value ? JsonObject(*value) : JsonObject(nullptr);
}

// Here an empty string means that the value is not known, and it is written as null.
JsonObject text_or_null(const std::string& text) {
    return text.empty() ? JsonObject(nullptr) : JsonObject(text);
}

// Sets the fields that the events share. Callers add their own afterwards, and since JsonObject
// keeps insertion order, the shared ones come first on the line.
JsonObject event(std::string_view type, const std::string& port) {
    JsonObject o;
    o["schema"] = kSchema;
    o["type"] = type;
    o["time"] = utc_timestamp();
    o["port"] = port;
    return o;
}

JsonObject device_json(const DeviceInfo& d) {
    JsonObject o;
    o["mode"] = d.mode ? JsonObject(static_cast<int>(*d.mode)) : JsonObject(nullptr);
    o["info_record"] =
        d.record ? JsonObject(std::vector<std::string>(d.record->begin(), d.record->end())) : JsonObject(nullptr);
    o["info_text"] = or_null(d.text);
    o["finish_status"] = d.finish_status ? JsonObject(static_cast<int>(*d.finish_status)) : JsonObject(nullptr);
    return o;
}

JsonObject image_json(const ImageFacts& i) {
    JsonObject o;
    o["path"] = i.path;
    o["format"] = i.format;
    o["size"] = i.size;
    o["sha256"] = text_or_null(i.sha256);
    o["id"] = i.id;
    return o;
}

JsonObject usb_json(const ports::UsbIdentity& usb) {
    JsonObject o;
    o["vid"] = usb.vid ? JsonObject(ports::hex_id(usb.vid)) : JsonObject(nullptr);
    o["pid"] = usb.pid ? JsonObject(ports::hex_id(usb.pid)) : JsonObject(nullptr);
    o["serial"] = text_or_null(usb.serial);
    return o;
}

JsonObject cause_json(const Error& e) {
    JsonObject o;
    o["kind"] = cause_name(e.cause);
    o["status"] = e.status ? JsonObject(static_cast<int>(*e.status)) : JsonObject(nullptr);
    o["os_error"] = text_or_null(e.os_error);
    o["address"] = or_null(e.address);
    return o;
}

JsonObject steps_json(const StepTimes& steps) {
    // A default JsonObject is null until a field is set, so without this a board with no steps
    // would get null instead of {}.
    JsonObject o = JsonObject::object();
    for (const auto& [step, seconds] : steps) o[step] = seconds_value(seconds);
    return o;
}

}  // namespace

std::string utc_timestamp() {
    using namespace std::chrono;
    // Seconds and milliseconds come from this one reading; two readings could fall on either side
    // of a second and give a time that is off by almost a second.
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
#ifdef _WIN32
    // The two platform calls take their arguments in opposite order. Both fill the caller's
    // struct, unlike gmtime, whose shared buffer would not suit several board threads.
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[64];  // room for any int the fields could hold, not just real dates
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

std::string_view result_name(BoardResult result) {
    switch (result) {
        case BoardResult::None:
            return "";
        case BoardResult::Passed:
            return "passed";
        case BoardResult::UpToDate:
            return "up-to-date";
        case BoardResult::Failed:
            return "failed";
        case BoardResult::Interrupted:
            return "interrupted";
        case BoardResult::Differs:
            return "differs";
        case BoardResult::Unfinished:
            return "unfinished";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new result is not handled.
    return "";
}

// The fields up to retries are present in every record, with null or an empty value where nothing
// is known, so a reader can rely on them. The ones after that, up to started, appear only when
// they apply to the operation or hold a value.
std::string record_json(const BoardRecord& r) {
    JsonObject o;
    o["schema"] = kSchema;
    o["type"] = "result";
    o["operation"] = r.operation;
    o["port"] = r.port;
    o["position"] = text_or_null(r.position);
    o["usb"] = usb_json(r.usb);
    // The board's own serial (its info record), beside its adapter's.
    o["board_serial"] = r.device ? text_or_null(r.device->serial()) : JsonObject(nullptr);
    // Set before the loop so that a board without tags gets {} and not null.
    o["tags"] = JsonObject::object();
    for (const auto& [key, value] : r.tags) o["tags"][key] = value;
    o["device"] = r.device ? device_json(*r.device) : JsonObject(nullptr);
    o["image"] = r.image ? image_json(*r.image) : JsonObject(nullptr);
    o["result"] = result_name(r.result);
    o["failed_step"] = text_or_null(r.failed_step);
    o["library_code"] = or_null(r.library_code);
    o["cause"] = r.cause ? cause_json(*r.cause) : JsonObject(nullptr);
    o["exit_code"] = r.exit_code;
    o["messages"] = r.messages;
    o["steps"] = steps_json(r.steps);
    o["retries"] = r.retries;
    // Tied to the operation and not to the value, so an update that skipped nothing still reports
    // 0.
    if (r.operation == "update") o["blocks_skipped"] = r.blocks_skipped;
    if (r.board_id) o["board_id"] = *r.board_id;
    // Written as a hex string, unlike the plain numbers around it.
    if (r.first_difference) o["first_difference"] = hex32(*r.first_difference);
    if (r.differing_blocks) o["differing_blocks"] = *r.differing_blocks;
    if (r.output_file) o["output_file"] = *r.output_file;
    if (r.bytes_read) o["bytes_read"] = *r.bytes_read;
    if (r.backup_file) o["backup_file"] = *r.backup_file;
    if (r.trace_file) o["trace_file"] = *r.trace_file;
    o["started"] = r.started;
    o["ended"] = r.ended;
    o["seconds"] = seconds_value(r.seconds);
    return json_dump(o);
}

std::string event_board_started(const std::string& port, const std::string& operation) {
    JsonObject o = event("board_started", port);
    o["operation"] = operation;
    return json_dump(o);
}

// ok and seconds are used only for the end of a step; for a start they are ignored and left out.
std::string event_step(const std::string& port, std::string_view step, bool started, bool ok, double seconds) {
    JsonObject o = event(started ? "step_started" : "step_ended", port);
    o["step"] = step;
    if (!started) {
        o["ok"] = ok;
        o["seconds"] = seconds_value(seconds);
    }
    return json_dump(o);
}

std::string event_progress(const std::string& port, std::string_view step, int percent, std::uint64_t done,
                           std::uint64_t total) {
    JsonObject o = event("progress", port);
    o["step"] = step;
    o["percent"] = percent;
    o["bytes"] = done;
    o["total"] = total;
    return json_dump(o);
}

std::string event_retry(const std::string& port, std::string_view step, int attempt, int limit, std::int32_t code) {
    JsonObject o = event("retry", port);
    o["step"] = step;
    o["attempt"] = attempt;
    o["limit"] = limit;
    o["code"] = code;
    return json_dump(o);
}

// The lock covers the text, its newline and the flush, so lines from different threads cannot mix.
// After a failure later lines are still tried.
bool JsonLines::write(const std::string& line) {
    std::lock_guard lock(mutex_);
    // Cleared so that an error left over from an earlier call is not given as the reason for this
    // one.
    errno = 0;
    // The chain stops at the first call that fails. The flush is part of it because fwrite may
    // only fill a buffer, and a full disk would otherwise show up later, after this line had been
    // reported as written.
    const bool written = std::fwrite(line.data(), 1, line.size(), stream_) == line.size() &&
                         std::fputc('\n', stream_) != EOF && std::fflush(stream_) == 0;
    if (!written && !error_)
        error_ = std::string("writing JSON Lines to standard output failed: ") +
                 (errno != 0 ? std::strerror(errno) : "the stream refused the line");
    return written;
}

std::optional<std::string> JsonLines::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

ReportFile::ReportFile(const std::string& path) : path_(path) {
    // A failed open does not throw: the object stays usable, append() returns false and error()
    // gives the reason.
    if (auto why = file_.open(path)) error_ = "cannot open the report " + path + ": " + *why;
}

bool ReportFile::append(const std::string& line) {
    std::lock_guard lock(mutex_);
    // error_ already holds the reason from the constructor, so nothing is added here.
    if (!file_.is_open()) return false;
    // The newline is joined to the line beforehand so that both go out in a single append.
    auto why = file_.append(line + '\n');
    // Only the first failure is kept, as it is the closest to the cause; later ones still show in
    // the return value.
    if (why && !error_) error_ = "writing the report " + path_ + " failed: " + *why;
    return !why;
}

std::optional<std::string> ReportFile::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

}  // namespace krm::cli
