// What a lab does with one board besides updating it, as jobs of the same
// form as an UpdateJob: ask what the board is (InfoJob), read its flash
// back into a file or a sink (ReadJob), compare it with an image and ask
// whether its update was finished (VerifyJob). Each runs on a connected
// session, tells its steps and the bytes read on the one event channel an
// update uses (UpdateObserver), and hands back one LabResult: what was read,
// the verdict, and the Error that stopped it with the step and cause the
// library saw. Nothing here erases or writes the board.
//
// Threads and cancelling as for an UpdateJob: a job runs on the thread that
// calls it, its events come on that thread, and cancel() on the token may
// come from any. The token is looked at before the board is touched and
// between two pieces of a read; once the bytes are read, the job finishes
// (the finish status, the restart), so that a request to stop does not
// leave a board in update mode that would otherwise have been restarted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "krm4420/cancel.h"
#include "krm4420/error.h"
#include "krm4420/image.h"
#include "krm4420/lab.h"
#include "krm4420/update.h"

namespace krm {

class Session;

struct LabOptions {
    // Further attempts at a read of the board's flash and at the finish
    // status question, after the line has fallen quiet.
    int retries = 0;
    // InfoJob: also the ID block the board holds, which takes update mode and
    // the key; the board is then restarted, whatever `reboot` says, as a
    // question must not leave it in its loader.
    bool with_id = false;
    // ReadJob: bytes of the application area to read, from 0x08010000 on.
    std::uint32_t length = 0;
    // ReadJob, VerifyJob: restart the board at the end.
    bool reboot = true;
};

// What a VerifyJob found.
enum class Verdict : std::uint8_t {
    None,        // no comparison was made: another job, or one that failed before it
    Equal,       // the board holds the image and reports its update finished
    Unfinished,  // it holds the image but does not report its update finished: it will not start it
    Differs,     // its ID block or application area is not the image's
};

struct LabResult {
    // What stopped the job, with its step and cause: a refusal, a silent
    // board, a file that could not be written (Step::Output, Cause::File),
    // a cancel. A verify that ran to its verdict carries the verdict's
    // error too: Cause::Differs with the first differing address, or
    // Cause::Device with the finish status read (if any) in `status`.
    std::optional<Error> error;
    // InfoJob: the board's answers (empty when GetMode went unanswered).
    std::optional<DeviceInfo> device;
    // The ID block the board holds, once read.
    std::optional<IdBlock> id_block;
    // Bytes of the application area read and handed on.
    std::uint64_t bytes_read = 0;
    // VerifyJob: the board against the image, its finish status (empty when
    // the question went unanswered), and what that comes to.
    std::optional<Comparison> comparison;
    std::optional<std::uint8_t> finish_status;
    Verdict verdict = Verdict::None;
    // Whether a restart was asked for at the end, and why it went
    // unacknowledged: that does not undo what was read, it leaves the board
    // to be power-cycled.
    bool restart_made = false;
    std::optional<Error> restart_error;
    StepTimes steps;
    double seconds = 0;

    bool restart_acknowledged() const { return restart_made && !restart_error; }
    // The job stopped before its end (a verdict other than Equal is not
    // a failure to run).
    bool failed() const { return error && verdict == Verdict::None; }
};

// GetMode, GetInfoRecord, GetInfoText, GetFinishStatus (Step::Info); with
// with_id also update mode and the key (Step::EnterAndUnlock), the ID block
// (read as Step::Read) and the restart (Step::Reboot). A board that does not
// answer GetMode fails the job in Step::Info.
class InfoJob {
public:
    // The session must be connected; observer and cancel may be null and
    // must outlive run().
    InfoJob(Session& session, LabOptions options, UpdateObserver* observer = nullptr,
            const CancelToken* cancel = nullptr);
    LabResult run();

private:
    Session& session_;
    const LabOptions options_;
    UpdateObserver* const observer_;
    const CancelToken* const cancel_;
};

// Update mode and the key (Step::EnterAndUnlock), the ID block, then
// `length` bytes of the application area (Step::Read, its progress in
// bytes), then the restart when asked. The bytes go out in the layout of an
// image: the loader area erased (0xFF) but for the ID block, then the
// application area as read; nothing the size of the whole read is held.
class ReadJob {
public:
    ReadJob(Session& session, LabOptions options, UpdateObserver* observer = nullptr,
            const CancelToken* cancel = nullptr);
    // Into a file (UTF-8 path) that appears only when the read is whole: a
    // read that fails leaves the path as it was and no temporary file
    // behind. A file that cannot be written fails in Step::Output with
    // Cause::File, the system's words in os_error.
    LabResult run_into_file(const std::string& path);
    // Into the sink, piece by piece; an error the sink returns stops the
    // read and is the job's.
    LabResult run_into(const ByteSink& sink);

private:
    Session& session_;
    const LabOptions options_;
    UpdateObserver* const observer_;
    const CancelToken* const cancel_;
};

// Update mode and the key, the ID block, as much of the application area as
// the image has (Step::Read), compared with the image; then the finish
// status (Step::FinishStatus), as equal bytes start only after a finished
// update; then the restart when asked. The verdict says what it came to.
class VerifyJob {
public:
    VerifyJob(Session& session, Image image, LabOptions options, UpdateObserver* observer = nullptr,
              const CancelToken* cancel = nullptr);
    LabResult run();

private:
    Session& session_;
    const Image image_;
    const LabOptions options_;
    UpdateObserver* const observer_;
    const CancelToken* const cancel_;
};

}  // namespace krm
