/*
 * Reads the board's ID block and application area into memory before an update erases them, then
 * writes a backup, compares them with the session's image, or does both. The reading is one timed
 * step in the events; the backup and the comparison work afterwards from the bytes in memory. The
 * outcome travels in a BoardBefore, where a set error tells the job to stop before the erase.
 */
#include "read_before.h"

#include <cctype>

#include "krm4420/files.h"
#include "protocol.h"

namespace krm {
namespace {

// The ID as a line may show it: a board's bytes that are not printable
// become '?'.
std::string printable(const std::string& text) {
    std::string out;
    // The cast matters: std::isprint is undefined for a negative char, which a byte of 0x80 or
    // more can be.
    for (const char c : text) out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    return out;
}

// options.backup must be set, as it is dereferenced without a test; the caller checks it.
// backup_file is filled after a successful write, so on failure it stays empty.
std::optional<Error> write_backup_of(const UpdateOptions& options, std::string_view serial, const IdBlock& id,
                                     const Bytes& application, JobEvents& events, BoardBefore& result) {
    const Bytes copy = image_layout(id, application);
    const BackupWritten written = write_backup(*options.backup, options.backup_series, serial, copy);
    if (!written.path) {
        Error error = make_error(Step::Output, Cause::File, "the backup could not be written: " + written.error);
        error.os_error = written.error;
        return error;
    }
    result.backup_file = written.path;
    const std::string id_words =
        is_erased(id) ? std::string("ID block erased") : "ID \"" + printable(id_text(id)) + "\"";
    events.note("backup of the board (" + id_words + ", " + std::to_string(copy.size()) + " bytes) written to " +
                *written.path);
    return std::nullopt;
}

// The same bytes on a board whose update was never finished (a failed
// finish, a finish it acknowledged but did not carry out) do not start:
// such a board is updated like any other.
bool same_and_finished(Session& session, const UpdateOptions& options, const IdBlock& id, const Bytes& application,
                       JobEvents& events) {
    // The comparison needs no exchange with the board, so the finish status is asked for just when
    // the bytes are equal.
    if (!compare(session.image().bytes(), id, application).equal()) return false;
    const auto status = session.ask_finish_status(options.retries);
    // A status other than kFinishedStatus, or no status at all, counts as not finished: the note
    // says which, and the update goes ahead.
    if (const auto* read = std::get_if<std::uint8_t>(&status); read != nullptr && *read == kFinishedStatus) return true;
    const auto* read = std::get_if<std::uint8_t>(&status);
    events.note("this image is on the board, but " +
                (read != nullptr ? "the board reports finish status " + std::to_string(*read) +
                                       " (1 means finished): its update is not finished"
                                 : std::string("the board did not tell its finish status")) +
                "; updating it");
    return false;
}

}  // namespace

BoardBefore read_board_before(Session& session, const UpdateOptions& options, std::string_view serial,
                              JobEvents& events, const CancelToken* cancel) {
    BoardBefore result;
    // The length comes from the image, not from the board, so the read and the backup cover as
    // much of the application area as the image fills; 0 if the image is no larger than the loader
    // area.
    const std::uint32_t application =
        session.image().size() > protocol::kLoaderAreaSize ? session.image().size() - protocol::kLoaderAreaSize : 0;
    events.begin(Step::ReadBefore, application);
    // For failures while the step is open: it closes the step as failed before returning. Failures
    // after the step has ended set result.error directly, so the step is not ended twice.
    auto failed = [&](Error error) {
        events.end(Step::ReadBefore, false);
        result.error = std::move(error);
        return result;
    };
    if (auto error = session.enter_and_unlock()) return failed(*error);
    ReadOptions read;
    read.retries = options.retries;
    read.step = Step::ReadBefore;
    read.cancel = cancel;
    read.progress = [&](std::uint64_t done, std::uint64_t total) {
        // Multiplying first keeps the integer percentage exact enough: 3072 of 12288 bytes gives
        // 25, where dividing first would give 0.
        events.progress(Step::ReadBefore, done, total, static_cast<int>(done * 100 / total));
    };
    const auto id = session.read_id_block(read);
    if (const auto* error = std::get_if<Error>(&id)) return failed(*error);
    events.note("reading the board's flash (" + std::to_string(application) + " bytes) " +
                (options.backup ? "for the backup" : "to compare it with the image"));
    Bytes board;
    board.reserve(application);
    // Pieces are appended in the order they arrive, and the sink returns no error, so it does not
    // itself stop the read.
    const ByteSink append = [&](std::span<const std::uint8_t> piece) -> std::optional<Error> {
        board.insert(board.end(), piece.begin(), piece.end());
        return std::nullopt;
    };
    if (auto error = session.read_flash(protocol::kApplicationAddress, application, append, read))
        return failed(*error);
    // Ended here so that the step's time covers the reading alone, not the backup file or the
    // comparison.
    events.end(Step::ReadBefore, true);

    const IdBlock& board_id = std::get<IdBlock>(id);
    if (options.backup) {
        // A backup that could not be written returns before the comparison, and its error keeps
        // the job from erasing what was not saved.
        if (auto error = write_backup_of(options, serial, board_id, board, events, result)) {
            result.error = std::move(error);
            return result;
        }
    }
    // With both options on, the backup has been written by now, even if the board turns out to
    // hold the same image.
    if (options.skip_if_same) result.same = same_and_finished(session, options, board_id, board, events);
    return result;
}

}  // namespace krm
