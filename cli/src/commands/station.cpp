/*
 * Runs an update, info, read or verify on one or several boards and turns what happened into
 * records, console text and an exit code. run_station resolves the ports, loads the image once,
 * opens traces and report, then hands the library's station a callback that works on one board per
 * call. The operation functions fill a BoardRecord, stamp adds the desk's data, and the display,
 * the JSON events, the report and the final print all draw on it. BoardSink and LabEvents pass
 * progress on while a board is worked on. Traces are closed before the exit code is settled, since
 * a lost one can change it.
 */
#include "station.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "KRM4420_MCU_Update.h"
#include "device_text.h"
#include "format.h"
#include "image_input.h"
#include "krm4420/files.h"
#include "krm4420/lab_jobs.h"
#include "krm4420/station.h"
#include "krm4420/trace.h"
#include "krm4420_version.h"
#include "port_names.h"
#include "protocol.h"
#include "station_display.h"
#include "station_summary.h"
#include "steps.h"
#include "update_failure.h"
#include "utility_texts.h"

namespace krm::cli {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// These words go into records and events, and print_board compares the record's operation with
// "info", so a word changed here must be changed there too. The return after the switch serves a
// value outside the enumerators.
const char* operation_name(Operation op) {
    switch (op) {
        case Operation::Update:
            return "update";
        case Operation::Info:
            return "info";
        case Operation::Read:
            return "read";
        case Operation::Verify:
            return "verify";
    }
    return "update";
}

// One board's reports: its display row and its JSON events.
class BoardSink final : public BoardObserver {
public:
    // json is null when no JSON events were asked for, and emit then drops them. The display is
    // held by reference and must outlive the sink.
    BoardSink(StationDisplay& display, std::size_t row, JsonLines* json, std::string port)
        : display_(display), row_(row), json_(json), port_(std::move(port)) {}

    void set_percent(ProgressBar bar, int percent) override {
        // Only the erase is shown by percentage; the other bars move by bytes through bytes_done,
        // so their percentages are ignored here.
        if (bar == ProgressBar::Erase) display_.set_percent(row_, percent);
    }
    void erase_begins() override {}
    void erase_ends(bool) override {}
    // The count starts over with each pass and the row is begun anew with the pass's size. The
    // label comes from step_, so step_started must have run before.
    void pass_begins(ProgressBar, std::uint64_t total_bytes) override {
        display_.begin_step(row_, std::string(row_label(step_)), total_bytes);
        total_ = total_bytes;
        done_ = 0;
    }
    // The last block may be a partial one, so the sum is capped at the total: with a total of two
    // and a half blocks, three calls give one, two and then two and a half blocks.
    void block_done(ProgressBar) override { bytes_done(std::min(total_, done_ + protocol::kBlockSize)); }
    void note(const std::string& line) override { display_.note(row_, line); }
    // Clears the counts of the step before, so that its total is not used for this one's
    // percentages. A total of 0 means that the size is not known, and bytes_done then sends no
    // progress events.
    void step_started(Step step) override {
        step_ = step;
        step_started_ = Clock::now();
        total_ = done_ = 0;
        last_event_decade_ = 0;
        last_event_ = Clock::now();
        display_.begin_step(row_, std::string(row_label(step)), 0);
        emit(event_step(port_, report_name(step), true, true, 0));
    }
    // The same measured seconds go into times_ and into the event, so the record and the JSON
    // events agree.
    void step_ended(Step step, bool succeeded) override {
        const double seconds = std::chrono::duration<double>(Clock::now() - step_started_).count();
        add_step_time(times_, report_name(step), seconds);
        emit(event_step(port_, report_name(step), false, succeeded, seconds));
    }
    // The steps a lab operation went through, with their times.
    const StepTimes& times() const { return times_; }
    // run_operation clears the list first and takes it over at the end when the operation put no
    // steps on record itself.
    void reset_times() { times_.clear(); }
    void retry_made(Step step, int attempt, int limit, std::int32_t code) override {
        emit(event_retry(port_, report_name(step), attempt, limit, code));
    }

    // Bytes of the step under way, for steps that read.
    void bytes_done(std::uint64_t done) {
        // done is the step's running total, not the bytes added since the last call.
        done_ = done;
        display_.advance(row_, done);
        // Without a known total there is no percentage to send, and the divisions below would
        // divide by zero.
        if (total_ == 0) return;
        // At most every 10 % or every second.
        const int decade = static_cast<int>(done * 10 / total_);
        // With 1000 bytes in all, 250 done gives decade 2 and an event of 25 %. At 290 the decade
        // is still 2, so an event waits until a second has passed since the last one; 1000 is sent
        // as 100 % in any case.
        if (decade > last_event_decade_ || Clock::now() - last_event_ >= 1s || done == total_) {
            last_event_decade_ = decade;
            last_event_ = Clock::now();
            emit(event_progress(port_, report_name(step_), static_cast<int>(done * 100 / total_), done, total_));
        }
    }
    // The total must be set after step_started, which zeroes it. The row is therefore begun a
    // second time, now with its size.
    void reading(Step step, std::uint64_t total) {
        step_started(step);
        total_ = total;
        display_.begin_step(row_, std::string(row_label(step)), total);
    }

    void emit(const std::string& line) {
        if (json_ != nullptr) json_->write(line);
    }

private:
    StationDisplay& display_;
    const std::size_t row_;
    JsonLines* json_;
    const std::string port_;
    Step step_ = Step::None;
    Clock::time_point step_started_{};
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    // Tenths of the step reached at the last progress event; step_started sets it back to 0.
    int last_event_decade_ = 0;
    Clock::time_point last_event_{};
    StepTimes times_;
};

// A lab operation's failure, in the words of the update's.
Failure lab_failure(const Error& error, const StationOptions& options, const ResolvedPort& port) {
    // Only the port and the retry limit are filled in; the context's other fields keep their
    // defaults.
    FailureContext context;
    context.port = port.path;
    context.retries = options.run.retries;
    return update_failure(error, context);
}

// A lab job's events on the board's row and in its JSON events. Ctrl-C
// stops a read between two pieces: the program's interrupt flag is looked
// at as each piece comes.
class LabEvents final : public UpdateObserver {
public:
    // All three are held by reference and must outlive the job. The operations therefore declare
    // the token before the events object and run the job in the same scope.
    LabEvents(BoardSink& sink, const std::function<bool()>& interrupted, CancelToken& cancel)
        : sink_(sink), interrupted_(interrupted), cancel_(cancel) {}

    void on_event(const UpdateEvent& event) override {
        switch (event.kind) {
            case UpdateEvent::Kind::StepStarted:
                // Only a read takes its size from the event; the other steps begin with a total of
                // 0 and so send no percentages.
                if (event.step == Step::Read)
                    sink_.reading(event.step, event.total);
                else
                    sink_.step_started(event.step);
                break;
            case UpdateEvent::Kind::StepEnded:
                sink_.step_ended(event.step, event.ok);
                break;
            case UpdateEvent::Kind::Progress:
                sink_.bytes_done(event.done);
                // The interrupt flag reaches the token only here, so during a step that sends no
                // Progress events nothing in this class cancels the job.
                if (interrupted_()) cancel_.cancel();
                break;
            case UpdateEvent::Kind::Retry:
            case UpdateEvent::Kind::Note:
                break;
        }
    }

private:
    BoardSink& sink_;
    const std::function<bool()>& interrupted_;
    CancelToken& cancel_;
};

LabOptions lab_options(const StationOptions& options) {
    LabOptions lab;
    lab.retries = options.run.retries;
    lab.with_id = options.with_id;
    // 0 stands for no length given, as in an info or a verify.
    lab.length = options.length.value_or(0);
    lab.reboot = options.reboot;
    return lab;
}

// Fills every field that tells of a failure. The exit code decides alone whether the board counts
// as interrupted or failed, and it also gives the name of the failed step.
void fail(BoardRecord& record, const Failure& f) {
    record.result = f.exit == ExitCode::Interrupted ? BoardResult::Interrupted : BoardResult::Failed;
    record.exit_code = static_cast<int>(f.exit);
    record.failed_step = std::string(exit_code_info(f.exit).step);
    // With no call named and a code of 0 there is no library code to tell; the field stays unset
    // and outcome_text leaves the code out.
    if (f.call || f.code != 0) record.library_code = f.code;
    record.messages = failure_lines(f);
    record.cause = f.error;
    // An interruption that came without an error of its own still gets a cause on record.
    if (!record.cause && f.exit == ExitCode::Interrupted)
        record.cause = make_error(Step::None, Cause::Cancelled, "interrupted");
}

// A board that did not answer the first question.
Failure info_failure(const Error& error, const ResolvedPort& port) {
    // A timeout is reworded to name the unanswered request, with the original message in brackets;
    // other causes are passed on in their own words.
    const std::string said =
        error.cause == Cause::Timeout ? "the device did not answer GetMode (" + error.message + ")" : error.message;
    return Failure{ExitCode::ReadFailed, {}, std::nullopt, 0, {said}, {why_it_failed(error, port.path)}, error};
}

// The image as the station read and checked it, once, before any board:
// every board gets these bytes (one copy, shared), whatever becomes of the
// file meanwhile.
struct LoadedImage {
    // The facts must be taken from this same image: records show the facts while the board gets
    // the image's bytes.
    ImageFacts facts;
    Image image;
};

// An update of the board, the image as the station loaded it.
void update_on_board(const StationOptions& options, const ResolvedPort& port, std::size_t index, std::size_t boards,
                     const LoadedImage* loaded, Session& session, BoardSink& sink,
                     const std::function<bool()>& interrupted, BoardRecord& record) {
    // A copy, because the port and the backup path are set for this board while options serves all
    // of them.
    RunOptions run = options.run;
    run.port = port.path;
    // The record's device info also supplies the serial number that the work callback hands back
    // to the station.
    run.collect_device_info = true;
    if (run.backup_path) run.backup_path = board_file(options, *run.backup_path, index, boards);
    // Board after board, each backup a file of its own.
    run.backup_series = options.loop;
    // The firmware must be in the session before update_board starts. loaded is not null here,
    // since run_station loads an image for Update and Verify.
    session.image() = loaded->image.firmware();
    record.image = loaded->facts;
    UpdateOutcome outcome = update_board(run, loaded->facts, session, sink, interrupted);
    // Copied before the outcome is judged, so an interrupted or failed update still has its
    // device, backup, steps and retries on record.
    record.device = outcome.device;
    record.backup_file = outcome.backup_file;
    record.steps = outcome.steps;
    record.retries = outcome.retries_used;
    record.blocks_skipped = outcome.blocks_skipped;
    // Asked before failure, so an outcome that carries both counts as interrupted.
    if (outcome.interrupted) {
        record.result = BoardResult::Interrupted;
        record.exit_code = static_cast<int>(ExitCode::Interrupted);
        record.messages.push_back("interrupted" + outcome.interrupted_note);
        record.cause = make_error(Step::None, Cause::Cancelled, "interrupted" + outcome.interrupted_note);
    } else if (outcome.failure) {
        fail(record, *outcome.failure);
    } else {
        record.result = outcome.up_to_date ? BoardResult::UpToDate : BoardResult::Passed;
        record.messages.push_back(outcome.end_message);
    }
}

// Connects the board's session, or puts on record why not.
bool connected(Session& session, const ResolvedPort& port, BoardRecord& record) {
    // An empty answer means connected. On false the record already holds the failure, and the
    // caller only has to return.
    const auto refused = session.connect(port.path);
    if (!refused) return true;
    fail(record, connect_failure(*refused, session.connect_error(), port.path, true));
    return false;
}

// The ID block a job read, as records show it: empty when erased.
void keep_id_block(const LabResult& result, BoardRecord& record) {
    // Without a block board_id stays unset, which print_board takes as nothing to show; an empty
    // string means that a block was read but gives no ID.
    if (!result.id_block) return;
    record.id_block_erased = is_erased(*result.id_block);
    record.board_id = record.id_block_erased ? "" : id_text(*result.id_block);
}

// What a board's ID block holds, in words: its ID quoted, or why there is
// none (an empty ID is not an erased block).
std::string id_block_words(const BoardRecord& r) {
    // Erased must be asked first, since keep_id_block leaves board_id empty in that case too.
    // board_id must hold a value when this is called.
    if (r.id_block_erased) return "an erased ID block";
    if (r.board_id->empty()) return "an ID block that begins with a 0x00 byte (no ID)";
    return "the ID \"" + device_text(*r.board_id) + "\"";
}

void note_unacknowledged_restart(const LabResult& result, BoardRecord& record) {
    // A restart that was not made needs no word. The message leaves the result as it is: a passed
    // board stays passed.
    if (result.restart_made && !result.restart_acknowledged())
        record.messages.push_back("the board did not acknowledge the restart; power-cycle it");
}

// What the board is and holds; with --id also the ID block it holds.
void info_of_board(const StationOptions& options, const ResolvedPort& port, std::size_t, std::size_t,
                   const LoadedImage*, Session& session, BoardSink& sink, const std::function<bool()>& interrupted,
                   BoardRecord& record) {
    if (!connected(session, port, record)) return;
    CancelToken cancel;
    LabEvents events(sink, interrupted, cancel);
    const LabResult result = InfoJob(session, lab_options(options), &events, &cancel).run();
    // Device and ID block are taken over before the failure is looked at, so what a failed job did
    // learn stays on record. value_or gives an empty DeviceInfo when it learned nothing.
    record.device = result.device.value_or(DeviceInfo{});
    keep_id_block(result, record);
    if (result.failed()) {
        const Error& error = *result.error;
        // Only an error of the Info step is told as a board that did not answer the first
        // question; errors of other steps get the update's wording.
        fail(record, error.step == Step::Info ? info_failure(error, port) : lab_failure(error, options, port));
        return;
    }
    note_unacknowledged_restart(result, record);
    record.result = BoardResult::Passed;
}

// The board's ID block and application area into a file of its own.
void read_board(const StationOptions& options, const ResolvedPort& port, std::size_t index, std::size_t boards,
                const LoadedImage*, Session& session, BoardSink& sink, const std::function<bool()>& interrupted,
                BoardRecord& record) {
    if (!connected(session, port, record)) return;
    // A read needs both options.out and options.length; from here on they are taken as set.
    const std::string out = board_file(options, *options.out, index, boards);
    CancelToken cancel;
    LabEvents events(sink, interrupted, cancel);
    const LabResult result = ReadJob(session, lab_options(options), &events, &cancel).run_into_file(out);
    keep_id_block(result, record);
    if (result.failed()) {
        fail(record, lab_failure(*result.error, options, port));
        return;
    }
    // Set only after the job has succeeded, so the record of a failed read names no output file.
    record.output_file = out;
    record.bytes_read = *options.length;
    note_unacknowledged_restart(result, record);
    record.result = BoardResult::Passed;
    const std::string id = record.id_block_erased     ? "ID block erased"
                           : record.board_id->empty() ? "no ID: the ID block begins with a 0x00 byte"
                                                      : "ID \"" + device_text(*record.board_id) + "\"";
    // The file holds the loader area as well as the application area, so both sizes are added. The
    // sum is made in 64 bits, so that a large length cannot wrap it.
    record.messages.push_back("read " + format_size(std::uint64_t{protocol::kLoaderAreaSize} + *options.length) + " (" +
                              id + ") into " + out);
}

// A board that holds the image, but whose update is not finished.
void record_unfinished(const LabResult& result, BoardRecord& record) {
    // Unfinished is not Failed, so print_board writes the message to its normal output. The exit
    // code is still that of Differs, and a script does not take the board for a finished one.
    record.result = BoardResult::Unfinished;
    record.exit_code = static_cast<int>(ExitCode::Differs);
    record.failed_step = std::string(exit_code_info(ExitCode::Differs).step);
    record.cause = result.error;
    record.messages.push_back("equal but not finished: the flash holds the image, but " +
                              (result.finish_status
                                   ? "the board reports finish status " + std::to_string(*result.finish_status) +
                                         " (1 means finished): its update is not finished and it will not "
                                         "start the application"
                                   : std::string("the board did not tell its finish status (GetFinishStatus "
                                                 "unanswered), so it may not start the application")) +
                              "; run the update again");
}

void record_differs(const LabResult& result, BoardRecord& record) {
    // Needs a comparison in the result and the image facts on record; verify_board sets the facts
    // first and comes here only after a job that did not fail.
    const Comparison& c = *result.comparison;
    record.result = BoardResult::Differs;
    record.exit_code = static_cast<int>(ExitCode::Differs);
    record.failed_step = std::string(exit_code_info(ExitCode::Differs).step);
    record.cause = result.error;
    std::string line = "differs:";
    // The address may be missing, and the line then goes straight on to the count: "differs: 3 of
    // 64 blocks differ; the ID block is equal; ...".
    if (c.first_difference) line += " first difference at " + format_address(*c.first_difference) + ";";
    line += " " + std::to_string(c.differing_blocks) + " of " + std::to_string(record.image->blocks) +
            " blocks differ; the ID block " + (c.id_equal ? "is equal" : "differs") + "; the board holds " +
            id_block_words(record);
    record.messages.push_back(line);
}

// The board compared with the image, and whether its update is finished.
void verify_board(const StationOptions& options, const ResolvedPort& port, std::size_t, std::size_t,
                  const LoadedImage* loaded, Session& session, BoardSink& sink,
                  const std::function<bool()>& interrupted, BoardRecord& record) {
    // Put on record before connecting, so that a board that cannot be reached still shows which
    // image it was meant to be compared with.
    record.image = loaded->facts;
    if (!connected(session, port, record)) return;
    CancelToken cancel;
    LabEvents events(sink, interrupted, cancel);
    const LabResult result = VerifyJob(session, loaded->image, lab_options(options), &events, &cancel).run();
    keep_id_block(result, record);
    if (result.failed()) {
        fail(record, lab_failure(*result.error, options, port));
        return;
    }
    // Only the finish status is filled in; the other fields of the device info stay empty.
    record.device = DeviceInfo{};
    record.device->finish_status = result.finish_status;
    note_unacknowledged_restart(result, record);
    record.differing_blocks = result.comparison->differing_blocks;
    if (result.comparison->first_difference) record.first_difference = result.comparison->first_difference;
    // Three outcomes: the flash matches but the update is not finished, it matches and is
    // finished, and any other verdict, which is recorded as a difference.
    if (result.verdict == Verdict::Unfinished) {
        record_unfinished(result, record);
    } else if (result.verdict == Verdict::Equal) {
        record.result = BoardResult::Passed;
        record.messages.push_back("equal: the board holds the image (ID block and " +
                                  format_size(record.image->app_bytes) +
                                  " of application) and reports its update finished");
    } else {
        record_differs(result, record);
    }
}

// The operation on one board whose session is made; the record says how
// it went.
BoardRecord run_operation(const StationOptions& options, const ResolvedPort& port, std::size_t index,
                          std::size_t boards, const LoadedImage* loaded, Session& session, BoardSink& sink,
                          const std::function<bool()>& interrupted) {
    BoardRecord record;
    record.operation = operation_name(options.operation);
    record.port = port.path;
    record.usb = port.usb;
    record.started = utc_timestamp();
    // The duration is taken from the steady clock, because the system clock behind the UTC stamps
    // may be set while a board is being worked on.
    const auto started = Clock::now();
    sink.reset_times();
    sink.emit(event_board_started(port.path, record.operation));

    using Operate = void (*)(const StationOptions&, const ResolvedPort&, std::size_t, std::size_t, const LoadedImage*,
                             Session&, BoardSink&, const std::function<bool()>&, BoardRecord&);
    // The four functions share one signature so that one can be picked here. Update is the
    // fallback: a new Operation without a line of its own would update the board.
    const Operate operate = options.operation == Operation::Info     ? info_of_board
                            : options.operation == Operation::Read   ? read_board
                            : options.operation == Operation::Verify ? verify_board
                                                                     : update_on_board;
    operate(options, port, index, boards, loaded, session, sink, interrupted, record);

    // Reached after every normal return of the operation, the early ones included. An exception
    // skips it, and run_operation_guarded then disconnects instead.
    session.disconnect();
    // An update brings its steps from its outcome; the lab operations leave the list empty, and
    // the times the sink measured are used.
    if (record.steps.empty()) record.steps = sink.times();
    record.ended = utc_timestamp();
    record.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return record;
}

// The record of a board whose work ended in an exception (memory running
// out, say): it fails like any other board, and the others go on.
BoardRecord internal_failure(const StationOptions& options, const ResolvedPort& port, const std::string& what) {
    // A new record, because the one that run_operation was filling is lost with the exception.
    BoardRecord record;
    record.operation = operation_name(options.operation);
    record.port = port.path;
    record.usb = port.usb;
    const std::string left = "the board is left as it was at that moment, not restarted; no file of it is kept";
    fail(record, Failure{ExitCode::Internal,
                         {},
                         std::nullopt,
                         0,
                         {"internal error: " + what},
                         {left},
                         make_error(Step::None, Cause::Internal, what)});
    // The start of the work is lost too, so both stamps are the moment this record is made.
    record.started = record.ended = utc_timestamp();
    return record;
}

// run_operation, with every exception caught: the port is closed, and the
// board is neither restarted nor touched further, as after any failed step.
BoardRecord run_operation_guarded(const StationOptions& options, const ResolvedPort& port, std::size_t index,
                                  std::size_t boards, const LoadedImage* loaded, Session& session, BoardSink& sink,
                                  const std::function<bool()>& interrupted) {
    // Holds the text beyond the handler, since the exception object may be gone once the handler
    // ends and the record is built after it.
    std::string what;
    try {
        return run_operation(options, port, index, boards, loaded, session, sink, interrupted);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "an exception of unknown type";
    }
    session.disconnect();
    return internal_failure(options, port, what);
}

// The record of a port where no board came: --wait ran out, or Ctrl-C.
BoardRecord no_board_record(const StationOptions& options, const ResolvedPort& port, bool interrupted) {
    BoardRecord r;
    r.operation = operation_name(options.operation);
    r.port = port.path;
    r.usb = port.usb;
    if (interrupted) {
        r.result = BoardResult::Interrupted;
        r.exit_code = static_cast<int>(ExitCode::Interrupted);
        r.cause = make_error(Step::Wait, Cause::Cancelled, "interrupted while waiting for a board");
    } else {
        const double limit = options.wait_limit.value_or(0);
        // A limit above 0 is named in the text as the time waited; at 0 the station took one look,
        // and the text says so.
        const std::string why = "no board answered on " + port.path +
                                (limit > 0 ? " within " + format_duration(limit) : " (--wait-timeout 0: one look)");
        fail(r, Failure{ExitCode::Connect,
                        utility::text::kConnectFailed,
                        std::nullopt,
                        0,
                        {why},
                        {},
                        make_error(Step::Wait, Cause::Timeout, why)});
    }
    r.started = r.ended = utc_timestamp();
    return r;
}

std::string outcome_text(const BoardRecord& r) {
    // Used for results that come from finished work; interrupted and failed boards are told
    // without a duration.
    const std::string took = " in " + format_duration(r.seconds);
    switch (r.result) {
        case BoardResult::Passed:
            return "passed" + took;
        case BoardResult::UpToDate:
            return "already up to date" + took;
        case BoardResult::Interrupted:
            return "interrupted";
        case BoardResult::Differs:
            return "DIFFERS" + took;
        case BoardResult::Unfinished:
            return "NOT FINISHED" + took;
        // None shares the wording of Failed, so a record without a result is never shown as
        // passed.
        case BoardResult::None:
        case BoardResult::Failed:
            break;
    }
    std::string text = "FAILED: " + r.failed_step;
    if (r.library_code) text += ", code " + std::to_string(*r.library_code);
    return text;
}

// Differs and Unfinished are not counted: they are answers of a comparison that ran to its end,
// and print_board shows them on its normal output.
bool failed_or_stopped(const BoardRecord& r) {
    return r.result == BoardResult::Failed || r.result == BoardResult::Interrupted;
}

// The single board's own report on the console, as the lab tools print it.
void print_board(std::ostream& out, std::ostream& err, const BoardRecord& r, int width) {
    if (failed_or_stopped(r)) {
        // The number passed to wrap depends on the line: 2 for the first message, 8 for one that
        // begins with "  hint: ", which is the length of that prefix, and 4 for the rest.
        for (std::size_t i = 0; i < r.messages.size(); ++i)
            err << wrap(r.messages[i], width, i == 0 ? 2 : r.messages[i].rfind("  hint: ", 0) == 0 ? 8 : 4) << '\n';
        err << std::flush;
        return;
    }
    // verify_board fills in device as well, for the finish status, so the operation is tested too;
    // without that a verify would print these lines.
    if (r.operation == "info" && r.device) {
        const auto& d = *r.device;
        out << "Port          " << r.port << '\n';
        // Each line appears only when the board gave that value. A mode other than 0 or 1 is shown
        // as the bare number.
        if (d.mode)
            out << "Mode          " << *d.mode
                << (*d.mode == 0   ? " (application)"
                    : *d.mode == 1 ? " (update mode)"
                                   : "")
                << '\n';
        if (d.record) {
            out << "Info record  ";
            // The label is 13 characters wide and the values start in column 14 as above: the
            // first text brings the missing space, each later one the separator.
            for (std::size_t i = 0; i < d.record->size(); ++i)
                out << (i == 0 ? " " : " | ") << device_text((*d.record)[i]);
            out << '\n';
        }
        if (d.text) out << "Info text     " << device_text(*d.text) << '\n';
        if (d.finish_status)
            out << "Finished      " << (*d.finish_status == 1 ? "yes" : "no") << " (status "
                << static_cast<int>(*d.finish_status) << ")\n";
        if (r.board_id)
            out << "ID block      "
                << (r.id_block_erased     ? std::string("(erased)")
                    : r.board_id->empty() ? std::string("(no ID: it begins with a 0x00 byte)")
                                          : device_text(*r.board_id))
                << '\n';
    }
    for (const auto& m : r.messages) out << m << '\n';
    out << std::flush;
}

// How the display and the messages name a board: its position and port
// ("A /dev/ttyUSB0"), else its port.
std::string board_label(const StationOptions& options, const std::vector<ResolvedPort>& ports, std::size_t i) {
    // The list of positions may be shorter than the list of ports or hold empty names, so both are
    // tested before a position is used.
    const bool named = i < options.positions.size() && !options.positions[i].empty();
    return named ? options.positions[i] + " " + ports[i].path : ports[i].path;
}

// What every record of a board carries beside its work: where it sits on
// the desk, the station's tags, its trace.
void stamp(const StationOptions& options, std::size_t i, std::size_t boards, BoardRecord& r) {
    if (i < options.positions.size()) r.position = options.positions[i];
    r.tags = options.tags;
    // The same function named the file that open_traces opened, so the record and the disk agree;
    // without tracing the field stays empty.
    r.trace_file = trace_file(options, i, boards);
}

std::vector<SummaryRow> summary_rows(const StationOptions& options, const std::vector<ResolvedPort>& ports,
                                     const std::vector<BoardRecord>& last, const std::vector<station::Tally>& tally) {
    std::vector<SummaryRow> rows;
    // ports, last and tally are indexed alike and must have the same length. Each row keeps a
    // pointer into last, which must not be resized while the rows are in use.
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const std::string position = i < options.positions.size() ? options.positions[i] : std::string();
        rows.push_back(SummaryRow{ports[i].path, position, ports[i].usb.serial, &last[i], tally[i]});
    }
    return rows;
}

// A station's ports on the display and on record: waiting, boards that
// did not come, the board just done answering again, a loop stopped.
class BoardRows final : public station::StationObserver {
public:
    using Keep = std::function<void(std::size_t, const BoardRecord&)>;
    // The ports, the options and last belong to run_station and must outlive this object.
    BoardRows(StationDisplay& display, const StationOptions& options, const std::vector<ResolvedPort>& ports,
              std::vector<BoardRecord>& last, Keep keep)
        : display_(display), options_(options), ports_(ports), last_(last), keep_(std::move(keep)) {}

    void board_waiting(std::size_t board) override { display_.begin_step(board, "waiting", 0); }
    void no_board(std::size_t board, bool interrupted) override {
        // The port's outcome goes on record like a board's: a log of the
        // run must show it.
        keep_(board, no_board_record(options_, ports_[board], interrupted));
    }
    // Only a note on the row: no record is made, and last keeps the outcome the board had.
    void board_again(std::size_t board, const std::string& serial) override {
        display_.note(board, "the board just done (serial " + device_text(serial) +
                                 ") answers again: it is not updated twice; take it off for the next");
    }
    void loop_stopped(std::size_t board, const station::Tally& tally) override {
        display_.finish(
            board, "stopped: " + std::to_string(tally.passed) + " passed, " + std::to_string(tally.failed) + " failed");
    }
    void work_failed(std::size_t board, const std::string& what) override {
        // Written directly rather than through keep, so stamp has to be called here as well.
        last_[board] = internal_failure(options_, ports_[board], what);
        stamp(options_, board, ports_.size(), last_[board]);
    }

private:
    StationDisplay& display_;
    const StationOptions& options_;
    const std::vector<ResolvedPort>& ports_;
    std::vector<BoardRecord>& last_;
    Keep keep_;
};

// Opens each board's trace file (and the trace directory); false, with
// the reason written to err, when one cannot be made.
bool open_traces(const StationOptions& options, const std::vector<ResolvedPort>& ports,
                 std::vector<std::unique_ptr<TraceWriter>>& traces, std::ostream& err) {
    // traces must already have one slot for each port; run_station makes it that size.
    if (options.trace_dir) {
        std::error_code error;
        // With an error_code the call reports a failure instead of throwing, and a directory that
        // already exists is no error.
        std::filesystem::create_directories(*options.trace_dir, error);
        if (error) {
            err << kProgramName << ": cannot make the trace directory " << *options.trace_dir << ": " << error.message()
                << '\n'
                << std::flush;
            return false;
        }
    }
    // Without tracing the slots stay null, and run_station passes over null ones when it closes
    // the traces.
    if (!options.trace && !options.trace_dir) return true;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // trace_file gives a name whenever one of the two options is set, which the line above has
        // made sure of, so it can be dereferenced.
        auto opened = TraceWriter::open(*trace_file(options, i, ports.size()),
                                        {kProgramName, KRM4420_VERSION_STRING, ports[i].path});
        if (!opened.writer) {
            err << kProgramName << ": " << opened.error << '\n' << std::flush;
            return false;
        }
        traces[i] = std::move(opened.writer);
    }
    return true;
}

// What the library's station runs: the ports, waiting and looping, traces.
station::StationOptions board_loop_options(const StationOptions& options, const std::vector<ResolvedPort>& ports,
                                           const std::vector<std::unique_ptr<TraceWriter>>& traces,
                                           const std::function<bool()>& interrupted) {
    station::StationOptions boards;
    for (const auto& p : ports) boards.ports.push_back(p.path);
    boards.wait = options.wait;
    boards.wait_limit = options.wait_limit;
    boards.loop = options.loop;
    // Plain pointers, one per port and null where no trace is kept. The writers still belong to
    // run_station's vector, which must live until the station has returned.
    for (const auto& t : traces) boards.traces.push_back(t.get());
    boards.interrupted = interrupted;
    boards.new_session = options.new_session;
    return boards;
}

// After the run: one board's own report, or the summary table and each
// failed board's report, every line prefixed with its board.
void print_station_end(const StationOptions& options, const std::vector<ResolvedPort>& ports,
                       const std::vector<BoardRecord>& last, const std::vector<station::Tally>& tally,
                       DisplayStyle style, std::ostream& human, std::ostream& err, int width) {
    // A loop on a single port gets the summary instead, because more than one board may have been
    // there.
    if (ports.size() == 1 && !options.loop) {
        // Quiet keeps the failure report: errors always go to standard error.
        if (style != DisplayStyle::Silent || failed_or_stopped(last.front()))
            print_board(human, err, last.front(), width);
        return;
    }
    if (style != DisplayStyle::Silent) print_summary(human, summary_rows(options, ports, last, tally), options.loop);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // Boards that differ, are unfinished or were interrupted get no report of their own here;
        // they are left to the summary.
        if (last[i].result != BoardResult::Failed) continue;
        const std::string prefix = "[" + board_label(options, ports, i) + "] ";
        // With 80 columns and the prefix "[A /dev/ttyUSB0] " of 17 characters, 63 are left for the
        // text. At least 40 are kept even when a long prefix leaves less, and a width of 0 stays
        // 0.
        const int room = width > 0 ? std::max(width - static_cast<int>(prefix.size()), 40) : 0;
        for (std::size_t k = 0; k < last[i].messages.size(); ++k) {
            // Continuation lines keep the board's prefix, so that a log
            // filtered by port keeps every line.
            std::string text = wrap(last[i].messages[k], room, 4);
            // Adding the prefix's length moves at onto the last character of the inserted prefix,
            // so the search goes on right behind it.
            for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
                text.insert(at + 1, prefix), at += prefix.size();
            err << prefix << text << '\n';
        }
    }
    err << std::flush;
}

// The run's exit code from its boards: one board's own code; of several
// (or a loop), SomeBoardsFailed when any board failed.
ExitCode boards_exit(const StationOptions& options, const std::vector<BoardRecord>& last,
                     const std::vector<station::Tally>& tally) {
    // A single board that differs gives Differs itself; the same board beside a second one gives
    // SomeBoardsFailed.
    if (last.size() == 1 && !options.loop) return static_cast<ExitCode>(last.front().exit_code);
    // In a loop the last board may have passed although an earlier one failed, so the tally is
    // asked as well as the last result.
    for (std::size_t i = 0; i < last.size(); ++i)
        if (tally[i].failed > 0 || !succeeded(last[i].result)) return ExitCode::SomeBoardsFailed;
    return ExitCode::Success;
}

}  // namespace

// Ports, image, traces and report are settled in this order, and each can end the run with an exit
// code before the station starts. Later failures to write do not stop the boards; they are
// gathered and told at the end.
ExitCode run_station(const StationOptions& options, Console& console) {
    // 0 when standard error is no terminal; a terminal that tells no width counts as 80 columns.
    const int width = console.info.err_is_terminal ? (console.info.columns > 0 ? console.info.columns : 80) : 0;
    std::vector<std::string> given = options.ports;
    if (given.empty()) given.push_back(port_names::configured_port());
    const auto resolved_or_error = ports::resolve_ports(given);
    if (const auto* error = std::get_if<std::string>(&resolved_or_error)) {
        console.err << kProgramName << ": " << *error << '\n' << std::flush;
        return ExitCode::Usage;
    }
    // A reference into resolved_or_error, which lives to the end of the function; the rows and
    // callbacks below rely on that.
    const auto& ports = std::get<std::vector<ResolvedPort>>(resolved_or_error);

    // The image is read and checked once, before any board is touched.
    std::optional<LoadedImage> loaded;
    // Info and Read need no image: loaded stays empty, and the work callback passes a null pointer
    // on.
    if (options.operation == Operation::Update || options.operation == Operation::Verify) {
        const auto prepared = prepare_image(options.run);
        if (const auto* failure = std::get_if<Failure>(&prepared)) {
            print_failure(console.err, *failure, width);
            return failure->exit;
        }
        const Image& image = std::get<Image>(prepared);
        loaded = LoadedImage{image_facts(image), image};
    }
    // Each board's trace is created before any board is touched, as the
    // single update does: a trace asked for is never silently missing.
    std::vector<std::unique_ptr<TraceWriter>> traces(ports.size());
    if (!open_traces(options, ports, traces, console.err)) return ExitCode::OutputFailed;
    std::unique_ptr<ReportFile> report;
    if (options.report) {
        report = std::make_unique<ReportFile>(*options.report);
        // Asked right after opening, so a report that cannot be written stops the run before any
        // board is touched.
        if (auto error = report->error()) {
            console.err << kProgramName << ": " << *error << '\n' << std::flush;
            return ExitCode::OutputFailed;
        }
    }

    // With JSON on standard output, people read the display on standard error.
    std::ostream& human = options.json ? console.err : console.out;
    const bool human_is_terminal = options.json ? console.info.err_is_terminal : console.info.out_is_terminal;
    DisplayStyle style = human_is_terminal ? DisplayStyle::Rows : DisplayStyle::Lines;
    // Set last, so silence wins over both of the styles chosen above.
    if (options.run.style == ProgressStyle::Silent) style = DisplayStyle::Silent;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < ports.size(); ++i) names.push_back(board_label(options, ports, i));
    JsonLines json(console.json);
    // This pointer is what turns the events on; json itself is made in any case and asked for its
    // error at the end.
    JsonLines* json_sink = options.json ? &json : nullptr;

    std::vector<BoardRecord> last(ports.size());
    std::vector<station::Tally> tally;
    // Atomic, so that keep may set it from whichever thread runs a board's work. It is read only
    // after the station has returned.
    std::atomic<bool> report_failed{false};
    {
        // The block ends the display before print_station_end writes to the same stream.
        StationDisplay display(names, style, human, console.info);
        // The record is taken by value because stamp adds to it. stamp comes first, so that last,
        // the JSON event and the report line all carry the position, the tags and the trace's
        // name.
        const auto keep = [&](std::size_t i, BoardRecord r) {
            stamp(options, i, ports.size(), r);
            last[i] = r;
            display.finish(i, outcome_text(r));
            if (json_sink != nullptr) json_sink->write(record_json(r));
            // A failed append does not stop the run; the flag becomes an error line after the
            // boards are done.
            if (report && !report->append(record_json(r))) report_failed = true;
        };
        BoardRows rows(display, options, ports, last, keep);
        const station::StationOptions boards = board_loop_options(options, ports, traces, console.interrupted);
        // Called for a board on port i. The sink is made anew on each call, so no counts or step
        // times carry over from the board before.
        const station::BoardWork work = [&](std::size_t i, Session& session) {
            // Must come before the operation, which is what connects the session and talks to the
            // board.
            session.set_secret_files(options.secret_files);
            BoardSink sink(display, i, json_sink, ports[i].path);
            const BoardRecord record = run_operation_guarded(
                options, ports[i], i, ports.size(), loaded ? &*loaded : nullptr, session, sink, console.interrupted);
            keep(i, record);
            // The serial stays empty when the record holds no device info, as after an internal
            // failure.
            return station::Visit{succeeded(record.result), record.device ? record.device->serial() : std::string()};
        };
        tally = station::run_station(boards, work, rows);
        display.close();
    }
    std::vector<std::string> trace_errors(ports.size());  // each board's own
    // Closed by hand because close tells whether the trace was written whole. It must come after
    // the station has returned, since the station holds plain pointers to these writers.
    for (std::size_t i = 0; i < traces.size(); ++i)
        if (traces[i] && !traces[i]->close()) trace_errors[i] = traces[i]->error().value_or("writing the trace failed");

    print_station_end(options, ports, last, tally, style, human, console.err, width);
    // Asked after the run, so an interrupt outranks the boards' own results even when all of them
    // passed.
    ExitCode exit = console.interrupted() ? ExitCode::Interrupted : boards_exit(options, last, tally);
    // What was asked to be kept and is not makes a passed run fail.
    const std::string program = std::string(kProgramName) + ": ";
    std::vector<std::string> lost;
    if (auto error = json.error()) lost.push_back(program + *error);
    if (report_failed) lost.push_back(program + report->error().value_or("writing the report failed"));
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (trace_errors[i].empty()) continue;
        // With several ports the line begins with the board's label, as its failure report does;
        // with one port there is nothing to tell apart.
        lost.push_back((ports.size() > 1 ? "[" + board_label(options, ports, i) + "] " : std::string()) + program +
                       "the trace is incomplete: " + trace_errors[i]);
    }
    for (const auto& line : lost) {
        console.err << line << '\n' << std::flush;
        // Only Success is replaced, so a board's failure or an interrupt keeps its own code. Each
        // loss is printed all the same.
        if (exit == ExitCode::Success) exit = ExitCode::OutputFailed;
    }
    return exit;
}

// False is left for a plain update of at most one port, without waiting, looping or any of the
// station's records. A single trace file does not count as one of those: --trace alone still gives
// false, a trace directory gives true.
bool runs_as_station(const StationOptions& s) {
    // An empty list counts as one plain board, the default port; a usb: selector does not.
    const bool one_plain_board = s.ports.size() <= 1 && (s.ports.empty() || s.ports.front().rfind("usb:", 0) != 0);
    const bool station_records = s.json || s.report || !s.tags.empty() || !s.positions.empty() || s.trace_dir;
    return s.operation != Operation::Update || !one_plain_board || station_records || s.wait || s.loop;
}

}  // namespace krm::cli
