/*
 * Turns a board's run and the events along the way into JSON lines and writes them to a stream or
 * a report file. Each object is put together by a small builder that places braces and commas;
 * events share one head of schema, type, time and port, to which the callers add their own fields.
 * The two writers take a finished line, add the newline and write it under a mutex, so that
 * threads cannot mix their lines. Each writer keeps its first error for a later look, while every
 * call still returns whether its own line went out.
 */
#include "report.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "ports_json.h"

namespace krm::cli {
namespace {

std::string json_string(std::string_view text) { return "\"" + json_escape(text) + "\""; }

// Three decimals whatever the size: 1.5 gives 1.500. The result is a bare JSON number, so it goes
// to field(), not to text().
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// Eight upper-case digits with leading zeros, so 0x1F prints as 0x0000001F. JSON has no hex
// numbers, so callers pass it on as a string.
std::string hex32(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// Builds one JSON object field by field.
class Object {
public:
    // json_value is put in as it stands and must already be valid JSON; plain words go through
    // text(), which quotes and escapes them. text_ starts as "{", so a length of 1 means no field
    // yet and no comma.
    Object& field(std::string_view name, const std::string& json_value) {
        text_ += text_.size() > 1 ? "," : "";
        text_ += json_string(name) + ":" + json_value;
        return *this;
    }
    Object& text(std::string_view name, std::string_view value) { return field(name, json_string(value)); }
    Object& integer(std::string_view name, long long value) { return field(name, std::to_string(value)); }
    Object& boolean(std::string_view name, bool value) { return field(name, value ? "true" : "false"); }
    // Returns a closed copy and leaves text_ open.
    std::string close() { return text_ + "}"; }

private:
    std::string text_ = "{";
};

// Handed back unclosed, so that the caller can chain its own fields on and then close it. The time
// is that of this call.
Object event(std::string_view type, const std::string& port) {
    Object o;
    o.integer("schema", kSchema).text("type", type).text("time", utc_timestamp()).text("port", port);
    return o;
}

// An empty list gives "[]"; the comma goes before each item but the first.
std::string string_array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? "," : "") + json_string(items[i]);
    return out + "]";
}

// A fact the board did not give is written as null rather than left out, so each device object has
// the same keys.
std::string device_json(const DeviceInfo& d) {
    Object o;
    o.field("mode", d.mode ? std::to_string(*d.mode) : "null");
    o.field("info_record",
            d.record ? string_array(std::vector<std::string>(d.record->begin(), d.record->end())) : "null");
    o.field("info_text", d.text ? json_string(*d.text) : "null");
    o.field("finish_status", d.finish_status ? std::to_string(*d.finish_status) : "null");
    return o.close();
}

// An empty sha256 means that no digest was taken, and is written as null.
std::string image_json(const ImageFacts& i) {
    Object o;
    o.text("path", i.path).text("format", i.format).integer("size", static_cast<long long>(i.size));
    o.field("sha256", i.sha256.empty() ? "null" : json_string(i.sha256)).text("id", i.id);
    return o.close();
}

}  // namespace

std::string utc_timestamp() {
    using namespace std::chrono;
    // One reading of the clock feeds both the seconds and the milliseconds, so the two cannot
    // disagree at a second's edge.
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // The remainder keeps the part below a second: 1234567 ms gives 567.
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
#ifdef _WIN32
    // Takes its arguments in the reverse order of gmtime_r. Both fill the caller's own tm, unlike
    // gmtime with its shared buffer.
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[64];  // room for any int the fields could hold, not just real dates
    // tm_year counts from 1900 and tm_mon from 0: 125 and 0 print as 2025-01.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

std::string record_json(const BoardRecord& r) {
    Object o;
    o.integer("schema", kSchema).text("type", "result").text("operation", r.operation).text("port", r.port);
    Object usb;
    // An id of 0 stands for unknown and is written as null.
    usb.field("vid", r.usb.vid ? json_string(ports::hex_id(r.usb.vid)) : "null");
    usb.field("pid", r.usb.pid ? json_string(ports::hex_id(r.usb.pid)) : "null");
    usb.field("serial", r.usb.serial.empty() ? "null" : json_string(r.usb.serial));
    o.field("usb", usb.close());
    o.field("device", r.device ? device_json(*r.device) : "null");
    o.field("image", r.image ? image_json(*r.image) : "null");
    o.text("result", r.result);
    o.field("failed_step", r.failed_step.empty() ? "null" : json_string(r.failed_step));
    o.field("library_code", r.library_code ? std::to_string(*r.library_code) : "null");
    o.integer("exit_code", r.exit_code);
    o.field("messages", string_array(r.messages));
    Object steps;
    // Steps keep the order in which the record lists them.
    for (const auto& [step, seconds] : r.steps) steps.field(step, number(seconds));
    o.field("steps", steps.close());
    o.integer("retries", r.retries);
    if (r.operation == "update") o.integer("blocks_skipped", r.blocks_skipped);
    // From here to bytes_read and backup_file an empty value leaves its key out, unlike the nulls
    // above.
    if (r.board_id) o.text("board_id", *r.board_id);
    if (r.first_difference) o.text("first_difference", hex32(*r.first_difference));
    if (r.differing_blocks) o.integer("differing_blocks", *r.differing_blocks);
    if (r.output_file) o.text("output_file", *r.output_file);
    if (r.bytes_read) o.integer("bytes_read", *r.bytes_read);
    if (r.backup_file) o.text("backup_file", *r.backup_file);
    o.text("started", r.started).text("ended", r.ended).field("seconds", number(r.seconds));
    return o.close();
}

std::string event_board_started(const std::string& port, const std::string& operation) {
    return event("board_started", port).text("operation", operation).close();
}

// ok and seconds count only for an ended step; for a started one they are ignored.
std::string event_step(const std::string& port, std::string_view step, bool started, bool ok, double seconds) {
    Object o = event(started ? "step_started" : "step_ended", port);
    o.text("step", step);
    if (!started) o.boolean("ok", ok).field("seconds", number(seconds));
    return o.close();
}

std::string event_progress(const std::string& port, std::string_view step, int percent, std::uint64_t done,
                           std::uint64_t total) {
    return event("progress", port)
        .text("step", step)
        .integer("percent", percent)
        .integer("bytes", static_cast<long long>(done))
        .integer("total", static_cast<long long>(total))
        .close();
}

std::string event_retry(const std::string& port, std::string_view step, int attempt, int limit, std::int32_t code) {
    return event("retry", port)
        .text("step", step)
        .integer("attempt", attempt)
        .integer("limit", limit)
        .integer("code", code)
        .close();
}

bool JsonLines::write(const std::string& line) {
    std::lock_guard lock(mutex_);
    // Cleared so that an old errno is not reported as this write's cause; if it is still 0 after a
    // failure, a general text stands in.
    errno = 0;
    // A failed part stops the chain. The flush belongs to the test, since a full disk or closed
    // pipe may show only then.
    const bool written = std::fwrite(line.data(), 1, line.size(), stream_) == line.size() &&
                         std::fputc('\n', stream_) != EOF && std::fflush(stream_) == 0;
    // Later failures do not replace the first, which is nearest to the cause.
    if (!written && !error_)
        error_ = std::string("writing JSON Lines to standard output failed: ") +
                 (errno != 0 ? std::strerror(errno) : "the stream refused the line");
    return written;
}

std::optional<std::string> JsonLines::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

// A failed open does not throw: it leaves its reason in error_, to be asked for through error().
ReportFile::ReportFile(const std::string& path) : path_(path) {
    if (auto why = file_.open(path)) error_ = "cannot open the report " + path + ": " + *why;
}

bool ReportFile::append(const std::string& line) {
    std::lock_guard lock(mutex_);
    // Without an open file the line is dropped and the reason from the constructor stays as it
    // was.
    if (!file_.is_open()) return false;
    // Line and newline are handed over in one append; an empty result means success.
    auto why = file_.append(line + '\n');
    if (why && !error_) error_ = "writing the report " + path_ + " failed: " + *why;
    return !why;
}

std::optional<std::string> ReportFile::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

}  // namespace krm::cli
