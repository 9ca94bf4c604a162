#include <string>

#include "krm4420/files.h"
#include "krm4420/lab_jobs.h"
#include "lab_run.h"

namespace krm {
namespace {

// Update mode, the ID block, then the application area, all into the sink
// in the layout of an image; true when the sink took every byte.
bool read_board_into(LabRun& run, std::uint32_t length, const ByteSink& sink) {
    if (!run.may_start(Step::EnterAndUnlock) || !run.unlock_and_read_id()) return false;
    if (auto refused = sink(image_layout(*run.result().id_block, {}))) {
        run.fail(std::move(*refused));
        return false;
    }
    return run.read_application(length, sink);
}

Error read_file_error(const std::string& why) {
    Error error = make_error(Step::Output, Cause::File, why);
    error.os_error = why;
    return error;
}

}  // namespace

ReadJob::ReadJob(Session& session, LabOptions options, UpdateObserver* observer, const CancelToken* cancel)
    : session_(session), options_(options), observer_(observer), cancel_(cancel) {}

LabResult ReadJob::run_into(const ByteSink& sink) {
    LabRun run(session_, options_, observer_, cancel_);
    if (read_board_into(run, options_.length, sink) && options_.reboot) run.restart();
    return run.end();
}

// The file is put at its path before the restart: what was read stands
// whether or not the board acknowledges it.
LabResult ReadJob::run_into_file(const std::string& path) {
    LabRun run(session_, options_, observer_, cancel_);
    // A file that cannot be made fails the job before the board is put into
    // update mode: found only at the first piece, it would leave the board
    // in its loader.
    AtomicFileWriter file(path);
    if (file.error()) {
        run.fail(read_file_error(*file.error()));
        return run.end();
    }
    const ByteSink write = [&](std::span<const std::uint8_t> piece) -> std::optional<Error> {
        if (file.write(piece)) return std::nullopt;
        return read_file_error(file.error().value_or(path));
    };
    if (!read_board_into(run, options_.length, write)) return run.end();
    if (!file.commit()) {
        run.fail(read_file_error(file.error().value_or(path)));
        return run.end();
    }
    if (options_.reboot) run.restart();
    return run.end();
}

}  // namespace krm
