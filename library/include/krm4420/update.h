// One firmware update of one board, as a job: what to do (UpdateOptions),
// one channel of events while it runs (UpdateObserver), a token to stop it
// from another thread (CancelToken), and one result (UpdateResult). The job
// runs the update sequencer (sequencer.h) over the session's steps, with
// what a program wants around it: a backup of the board first, leaving a
// board alone that already holds the image, blocks of nothing but 0xFF
// left unwritten, the ID block read back, and a finish that counts only
// when the board reports its update finished.
//
// Threads: a job runs on the thread that calls run(), and its events come
// on that thread. One job per session at a time; jobs on several sessions
// may run on several threads at once. cancel() on the token may come from
// any thread: the job stops between two blocks or two steps, never within
// a transaction, and says where it left the board.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krm4420/cancel.h"
#include "krm4420/error.h"
#include "krm4420/lab.h"
#include "krm4420/step.h"

namespace krm {

class Session;

// One event of a running job.
struct UpdateEvent {
    enum class Kind {
        StepStarted,  // step began: ReadBefore, EnterAndErase, Program, Verify, Finish, VerifyId, Reboot
        StepEnded,    // step ended, ok or not, after `seconds`
        Progress,     // step moved on: done of total bytes, and the dialog's percent for its bar
        Retry,        // a failed call of step is made again (attempt of limit), for error
        Note,         // a sentence for the operator (text)
    };
    Kind kind = Kind::Note;
    Step step = Step::None;
    bool ok = true;
    double seconds = 0;
    // Progress: bytes of the step, done and in all (0 and 0 where the step
    // moves no bytes: the erase's bar goes 10, 30, 60, 80, 100 as the
    // dialog's does), and the percent as the dialog shows it.
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    int percent = 0;
    int attempt = 0;
    int limit = 0;
    std::int32_t code = 0;         // Retry: the failed call's result
    const Error* error = nullptr;  // Retry: what went wrong; valid during on_event
    std::string_view text;         // Note; valid during on_event
};

class UpdateObserver {
public:
    virtual ~UpdateObserver() = default;
    // Called on the job's thread; must not call into the job's session.
    virtual void on_event(const UpdateEvent& event) = 0;
};

struct UpdateOptions {
    bool verify = true;       // read every block and the ID block back
    int retries = 0;          // further attempts at a failed call that talks to the board
    bool skip_blank = false;  // do not write blocks of nothing but 0xFF (erased flash holds them)
    // Leave a board alone that holds the image and reports its update
    // finished: it is only restarted.
    bool skip_if_same = false;
    // Read the board into this file (UTF-8 path) before erasing; a backup
    // never replaces a file.
    std::optional<std::string> backup;
    // backup names a series: the board's serial number and the first free
    // counter are added to the name, board after board.
    bool backup_series = false;
    // Ask the board what it is before the update (its serial names a
    // series' backups); the result's device.
    bool ask_device_info = false;
};

enum class Outcome { Passed, UpToDate, Failed, Cancelled };

// Seconds spent in each step, in the order the steps came.
using StepTimes = std::vector<std::pair<Step, double>>;

struct UpdateResult {
    Outcome outcome = Outcome::Failed;
    std::optional<Error> error;  // Failed and Cancelled: what stopped the job, and where
    StepTimes steps;
    int retries_used = 0;
    std::uint32_t blocks_skipped = 0;  // skip_blank: blocks not written
    // ask_device_info: what the board said before the update, its finish
    // status replaced by the one the finish read.
    std::optional<DeviceInfo> device;
    std::optional<std::uint8_t> finish_status;  // read by the last finish; empty when none ran
    std::optional<std::string> backup_file;     // where the board's backup went
    double seconds = 0;
    // Failed or Cancelled: the state the board was left in, for the operator
    // ("nothing was erased: the board keeps its firmware").
    std::string where_left;
};

class UpdateJob {
public:
    // The session must be connected and hold the image; the job does not
    // connect, and leaves the session connected. observer and cancel may be
    // null and must outlive run().
    UpdateJob(Session& session, UpdateOptions options, UpdateObserver* observer = nullptr,
              const CancelToken* cancel = nullptr);

    UpdateResult run();

private:
    Session& session_;
    const UpdateOptions options_;
    UpdateObserver* const observer_;
    const CancelToken* const cancel_;
};

}  // namespace krm
