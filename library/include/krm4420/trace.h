// A protocol trace for bug reports: one line per frame that crosses the
// line, with the time, the direction, the bytes as they went over the wire
// and what they mean.
//
//   # krm4420-update 1.0.0.1 protocol trace, started 2026-12-17T09:14:02.118Z, port /dev/ttyUSB0
//   # seconds since start, -> host to device / <- device to host, bytes on the wire | meaning; ...
//       0.000412 -> f1 03 02 01 66 f2 | GetMode
//       0.000530 <- f1 03 02 01 01 d8 f2 | GetMode mode=1 (update)
//       0.003187 -> f1 03 03 02 <key: 6 bytes> <crc> f2 | Unlock key=<hidden>
//       0.003216 <- f1 03 03 02 01 be f2 | Unlock status=0x01 ok
//
// Frames longer than 40 bytes show their first 32 and their last 8 bytes
// (the start of the parameters, and the CRC with the end byte) with
// "... (N bytes)" between them, unless TraceOptions::full_frames is set: a
// 1 KiB block in full is 3 KiB of hex per line.
//
// The unlock key and the finish pattern never reach the file: an Unlock or
// FinishUpdate frame shows its header and a placeholder, neither the secret
// nor its escaped form nor the frame's CRC, which is computed over the
// secret and would narrow it down. Only a device's one-byte status answer to
// those commands is shown in full. Any other frame, sent or received,
// well-formed or not, is searched for the secrets' bytes (trace_secrets.h
// says how): where they lie, and the CRC, show as <key>, <pattern> and
// <crc>, the frame's length is not given, and its meaning names only the
// command, or what was wrong with the frame.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "device_secrets.h"
#include "serial_link.h"
#include "trace_secrets.h"

namespace krm {

struct TraceOptions {
    // Every byte of every frame in the hex column, however long.
    bool full_frames = false;
    // The secrets kept out of the file: by default the ones a session sends.
    SecretFinder::Key unlock_key = secrets::unlock_key();
    SecretFinder::Pattern finish_pattern = secrets::finish_pattern();
};

// What the header line names.
struct TraceHeader {
    std::string program;  // "krm4420-update"
    std::string version;  // the caller's version text
    std::string port;     // the port the session talks to
};

// Thread-safe: the link calls on_sent on the requester's thread and
// on_received on its receiver thread. Lines are formatted into a buffer made
// once and written through one FILE* with a large buffer, under one lock, so
// they never interleave and appear in the order the frames crossed.
//
// Take the writer off the session (set_frame_observer(nullptr)) before it is
// closed or destroyed; frames reported after close() are not written.
class TraceWriter final : public FrameObserver {
public:
    // Frames up to kHeadBytes + kTailBytes long are shown whole.
    static constexpr std::size_t kHeadBytes = 32;
    static constexpr std::size_t kTailBytes = 8;

    struct Opened {
        std::unique_ptr<TraceWriter> writer;  // null when the file could not be created
        std::string error;                    // then why: "cannot create /x/y.trace: Permission denied"
    };
    // Creates (or empties) the file at path and writes the header lines.
    static Opened open(const std::string& path, const TraceHeader& header, TraceOptions options = {});

    // Closes the file if close() was not called; a failure then goes unseen.
    ~TraceWriter() override;
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    void on_sent(const std::uint8_t* wire, std::size_t length) override;
    void on_received(const std::uint8_t* wire, std::size_t length, int decode_result) override;

    // Hands what is buffered to the system, so that a trace is complete up to
    // here even if the program dies later. True when nothing has failed yet.
    bool flush();
    // Flushes and closes the file. True when every line was written; false
    // (the reason in error()) when any write failed. Later calls return the
    // same answer.
    bool close();
    // The first write failure, with the system's reason ("writing
    // /x/y.trace: No space left on device"). After it no more lines are
    // written: the trace is incomplete from there on anyway.
    std::optional<std::string> error() const;

private:
    TraceWriter(std::FILE* file, std::string path, TraceOptions options);

    void write_header(const TraceHeader& header);
    void trace(bool sent, const std::uint8_t* wire, std::size_t length, int decode_result);
    void write_line(std::size_t length);
    void note_error(int error_number);

    const std::string path_;
    const TraceOptions options_;
    const std::chrono::steady_clock::time_point start_;

    mutable std::mutex mutex_;
    std::FILE* file_ = nullptr;  // null once closed
    // The first failure's errno; its text is made only when error() asks,
    // so that a failing write allocates nothing on the link's threads.
    bool failed_ = false;
    int error_number_ = 0;
    // Made once and reused for every frame, under the lock: formatting
    // allocates nothing.
    std::unique_ptr<char[]> file_buffer_;
    std::unique_ptr<char[]> line_;
    std::unique_ptr<std::uint8_t[]> body_;
    SecretFinder secrets_;
};

}  // namespace krm
