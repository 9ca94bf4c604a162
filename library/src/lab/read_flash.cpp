// Reading a board's flash back: piece by piece into the caller's sink, each
// request made again after a failure when the caller allows.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "krm4420/session.h"
#include "protocol.h"

namespace krm {
namespace {

std::string hex32(std::uint32_t v) {
    char text[16];
    // The text takes ten characters and a closing zero, which fits the 16.
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

std::string reading(std::uint32_t length, std::uint32_t address) {
    return "reading " + std::to_string(length) + " bytes at " + hex32(address);
}

// One ReadMemory of up to 1024 bytes that must carry all of them.
std::optional<Error> read_piece(Session& session, std::uint32_t address, std::uint32_t length, std::uint8_t* out,
                                const ReadOptions& options) {
    // Answers land here first, so out is written only by a complete one and a failed attempt
    // leaves it untouched.
    std::uint8_t buffer[protocol::kReadMemoryMaxData];
    for (int attempt = 0;; ++attempt) {
        std::uint32_t delivered = 0;
        const std::int32_t r = session.commands().read_memory(address, length, buffer, sizeof buffer, &delivered);
        // A successful answer that is too short counts as a failure and is retried. For 1024 bytes
        // asked and 1000 delivered on the last attempt, the error is a device fault naming the
        // 1000, since the transaction itself has no error to report.
        if (r == protocol::kCommandOk && delivered >= length) {
            std::memcpy(out, buffer, length);
            return std::nullopt;
        }
        if (attempt >= options.retries) {
            Error error = r == protocol::kCommandOk
                              ? make_error(options.step, Cause::Device,
                                           "the answer carried only " + std::to_string(delivered) + " bytes")
                              : session.last_transaction_error(options.step);
            error.address = address;
            error.detail = reading(length, address);
            return error;
        }
        // As before a retried update step: a late answer to the failed
        // request must not complete the retry.
        session.discard_late_answers();
    }
}

}  // namespace

// Hands the sink consecutive pieces in rising address order. After an error or a cancel, the
// pieces before it have already been delivered, so the sink's owner must deal with a partial read.
// A length of 0 succeeds without a request.
std::optional<Error> Session::read_flash(std::uint32_t address, std::uint32_t length, const ByteSink& sink,
                                         const ReadOptions& options) {
    // Reused for each piece: the sink must copy or write out what it is given before it returns.
    std::uint8_t piece[protocol::kBlockSize];
    for (std::uint32_t done = 0; done < length;) {
        // Looked at between pieces only; a request under way and its retries are finished first.
        if (cancel_requested(options.cancel)) {
            Error error =
                make_error(options.step, Cause::Cancelled,
                           "stopped after " + std::to_string(done) + " of " + std::to_string(length) + " bytes");
            error.address = address + done;
            return error;
        }
        // The last piece is shorter when the length is no multiple of kBlockSize: two blocks and
        // 10 bytes are read as a block, a block and 10.
        const std::uint32_t n = std::min(length - done, protocol::kBlockSize);
        if (auto failed = read_piece(*this, address + done, n, piece, options)) return failed;
        if (auto error = sink(std::span<const std::uint8_t>(piece, n))) return error;
        done += n;
        // done already includes this piece, which the sink has accepted, so the last call reports
        // done equal to length.
        if (options.progress) options.progress(done, length);
    }
    return std::nullopt;
}

std::variant<IdBlock, Error> Session::read_id_block(const ReadOptions& options) {
    IdBlock id{};
    if (auto failed = read_piece(*this, protocol::kIdBlockAddress, protocol::kIdBlockLength, id.data(), options))
        return *failed;
    return id;
}

// Reads the ID block first, then as many application bytes as the image holds, and leaves the
// judging to the free compare function. The rest of the loader area is not read, nor is flash
// beyond the image's end.
std::variant<Comparison, Error> Session::compare(std::span<const std::uint8_t> image, const ReadOptions& options) {
    const auto id = read_id_block(options);
    if (const auto* failed = std::get_if<Error>(&id)) return *failed;
    const std::uint32_t application = image.size() > protocol::kLoaderAreaSize
                                          ? static_cast<std::uint32_t>(image.size() - protocol::kLoaderAreaSize)
                                          : 0;
    Bytes board;
    board.reserve(application);
    const ByteSink append = [&](std::span<const std::uint8_t> piece) -> std::optional<Error> {
        board.insert(board.end(), piece.begin(), piece.end());
        return std::nullopt;
    };
    if (auto failed = read_flash(protocol::kApplicationAddress, application, append, options)) return *failed;
    // The qualification is needed: inside this member, plain compare would name Session::compare.
    return krm::compare(image, std::get<IdBlock>(id), board);
}

}  // namespace krm
