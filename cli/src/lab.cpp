/*
 * Reads a board's identity and flash through a Session, lays the bytes out as an image and
 * compares them with one, and parses lengths typed by the user. Flash reads go from read_flash
 * through read_flash_into to read_chunk, which does the retrying; the ID block takes read_chunk
 * directly. Failures travel up as a StepFailure holding the exit code and a text. The loader
 * answers memory reads only in update mode after the key, so enter_and_unlock comes before them.
 */
#include "lab.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KRM4420_MCU_Update.h"
#include "protocol.h"

namespace krm::cli::lab {
namespace {

std::string hex32(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// One ReadMemory of up to 1024 bytes that must carry all of them.
std::optional<StepFailure> read_chunk(Session& session, std::uint32_t address, std::uint32_t length,
                                      std::uint8_t* out, int retries) {
    // The answer lands here first and reaches out only when complete, so a failed attempt leaves
    // the caller's bytes alone. length must not exceed this buffer.
    std::uint8_t buffer[protocol::kReadMemoryMaxData];
    for (int attempt = 0;; ++attempt) {
        std::uint32_t delivered = 0;
        const std::int32_t r = session.commands().read_memory(address, length, buffer, sizeof buffer, &delivered);
        // An accepted answer that is too short counts as a failure too, and is retried like one.
        if (r == protocol::kCommandOk && delivered >= length) {
            std::memcpy(out, buffer, length);
            return std::nullopt;
        }
        if (attempt >= retries) {
            StepFailure f;
            f.exit = ExitCode::ReadFailed;
            // May be kCommandOk, when the last answer was merely short; the detail then gives the
            // number of bytes it carried.
            f.code = r;
            f.detail = "reading " + std::to_string(length) + " bytes at " + hex32(address) + ": " +
                       (r == protocol::kCommandOk ? "the answer carried only " + std::to_string(delivered) + " bytes"
                        : r == protocol::kCommandTimedOut
                            ? std::string("no answer in 2 s (the loader answers ReadMemory only in update mode, "
                                          "after the key)")
                        : r == protocol::kCommandWriteFailed ? std::string("writing to the port failed")
                                                             : "the answer was not accepted (result " +
                                                                   std::to_string(r) + ")");
            return f;
        }
        // As before a retried update step: a late answer to the failed
        // request must not complete the retry.
        session.discard_late_answers();
    }
}

}  // namespace

std::optional<std::array<std::string, 5>> info_record(Session& session) {
    char t1[16] = {}, t2[16] = {}, t3[32] = {}, t4[32] = {}, t5[32] = {};
    if (session.commands().get_info_record(t1, sizeof t1, t2, sizeof t2, t3, sizeof t3, t4, sizeof t4, t5, sizeof t5) !=
        protocol::kCommandOk)
        return std::nullopt;
    return std::array<std::string, 5>{t1, t2, t3, t4, t5};
}

// An empty string stands for a board that gave no record.
std::string serial_of(const DeviceInfo& info) {
    return info.record ? (*info.record)[kSerialField] : std::string();
}

// The queries are independent: one that fails leaves its field unset and the next is still sent.
// An unset field therefore means no accepted answer, not a value of zero.
DeviceInfo query_info(Session& session) {
    DeviceInfo info;
    Commands& c = session.commands();
    std::int32_t mode = 0;
    if (c.get_mode(&mode) == protocol::kCommandOk) info.mode = mode;
    info.record = info_record(session);
    char text[32] = {};
    if (c.get_info_text(text, sizeof text) == protocol::kCommandOk) info.text = text;
    std::uint8_t status = 0;
    if (c.get_finish_status(&status) == protocol::kCommandOk) info.finish_status = status;
    return info;
}

std::optional<StepFailure> enter_and_unlock(Session& session) {
    const std::int32_t code = session.passes().enter_update_mode_and_unlock();
    // Success is the code named for entering and erasing, although this pass erases nothing.
    if (code == MCU_UPDATE_ENTERED_AND_ERASED) return std::nullopt;
    StepFailure f;
    f.exit = ExitCode::EnterAndErase;
    f.call = Export::EnterUpdateModeAndEraseFlash;
    f.code = code;
    f.detail = "entering update mode and unlocking (nothing is erased)";
    return f;
}

// Reads block by block, handing over a piece before asking for the next, so memory use stays at
// one block whatever the length. retries applies to each block afresh. A length of 0 succeeds
// without calling sink or progress.
std::optional<StepFailure> read_flash_into(Session& session, std::uint32_t address, std::uint32_t length, int retries,
                                           const ReadSink& sink, const ReadProgress& progress) {
    std::uint8_t piece[protocol::kBlockSize];
    for (std::uint32_t done = 0; done < length;) {
        // The last piece is whatever remains: a length of one block plus 10 bytes makes two reads,
        // the second of 10.
        const std::uint32_t n = std::min(length - done, protocol::kBlockSize);
        if (auto failed = read_chunk(session, address + done, n, piece, retries)) return failed;
        // piece is overwritten by the next read, so a sink that needs the bytes later must copy
        // them.
        if (auto error = sink(std::span<const std::uint8_t>(piece, n))) {
            StepFailure f;
            f.exit = ExitCode::OutputFailed;
            f.detail = *error;
            return f;
        }
        done += n;
        // Called once the sink has the piece, so done counts delivered bytes. Returning false
        // after the final piece still ends in Interrupted.
        if (progress && !progress(done, length)) {
            StepFailure f;
            f.exit = ExitCode::Interrupted;
            f.detail = "stopped after " + std::to_string(done) + " of " + std::to_string(length) + " bytes";
            return f;
        }
    }
    return std::nullopt;
}

std::variant<Bytes, StepFailure> read_flash(Session& session, std::uint32_t address, std::uint32_t length, int retries,
                                            const ReadProgress& progress) {
    Bytes out;
    const auto append = [&](std::span<const std::uint8_t> piece) -> std::optional<std::string> {
        out.insert(out.end(), piece.begin(), piece.end());
        return std::nullopt;
    };
    // On failure the bytes gathered so far are dropped; a caller that wants to keep a partial read
    // uses read_flash_into with its own sink.
    if (auto failed = read_flash_into(session, address, length, retries, append, progress)) return *failed;
    return out;
}

std::variant<IdBlock, StepFailure> read_id_block(Session& session, int retries) {
    IdBlock id{};
    if (auto failed = read_chunk(session, protocol::kIdBlockAddress, protocol::kIdBlockLength, id.data(), retries))
        return *failed;
    return id;
}

// Places the ID block and application at their image offsets. The rest of the loader area is
// filled with kErasedByte, so those bytes do not show what the board holds there.
Bytes image_layout(const IdBlock& id_block, const Bytes& application) {
    Bytes image(protocol::kLoaderAreaSize + application.size(), protocol::kErasedByte);
    std::copy(id_block.begin(), id_block.end(), image.begin() + protocol::kIdBlockOffset);
    std::copy(application.begin(), application.end(), image.begin() + protocol::kLoaderAreaSize);
    return image;
}

Comparison compare(std::span<const std::uint8_t> image, const IdBlock& board_id, const Bytes& board_application) {
    Comparison c;
    const auto id_begin = image.begin() + protocol::kIdBlockOffset;
    c.id_equal = image.size() >= protocol::kIdBlockOffset + protocol::kIdBlockLength &&
                 std::equal(id_begin, id_begin + protocol::kIdBlockLength, board_id.begin());
    // An image no longer than the loader area has no application part; the test keeps the unsigned
    // subtraction from wrapping.
    const std::size_t app = image.size() > protocol::kLoaderAreaSize ? image.size() - protocol::kLoaderAreaSize : 0;
    // The image's length sets the range: board bytes past its end are not compared. The last block
    // may be partial.
    for (std::size_t block = 0; block * protocol::kBlockSize < app; ++block) {
        const std::size_t from = block * protocol::kBlockSize;
        const std::size_t to = std::min<std::size_t>(app, from + protocol::kBlockSize);
        bool differs = false;
        for (std::size_t i = from; i < to; ++i) {
            // Where the board's data ends before the image does, the missing bytes count as
            // erased, so trailing kErasedByte padding in the image makes no difference.
            const std::uint8_t board = i < board_application.size() ? board_application[i] : protocol::kErasedByte;
            if (board != image[protocol::kLoaderAreaSize + i]) {
                differs = true;
                // Set once, as a board address: with the application at 0x08010000, a first
                // mismatch at i = 0x20 gives 0x08010020.
                if (!c.first_difference)
                    c.first_difference = protocol::kApplicationAddress + static_cast<std::uint32_t>(i);
                // One mismatch settles the block, which is counted once however many bytes differ.
                break;
            }
        }
        if (differs) ++c.differing_blocks;
    }
    return c;
}

// Stops at the first NUL or after kIdLength bytes, so an ID that fills its field needs no
// terminator.
std::string id_text(const IdBlock& id_block) {
    std::string text;
    for (std::size_t i = 0; i < protocol::kIdLength && id_block[i] != 0; ++i) text += static_cast<char>(id_block[i]);
    return text;
}

bool is_erased(const IdBlock& id_block) {
    return std::all_of(id_block.begin(), id_block.end(), [](std::uint8_t b) { return b == protocol::kErasedByte; });
}

// Strips the unit, checks the digits, then multiplies: "64KiB" becomes "64K", then 64 * 1024 =
// 65536. Hex takes a unit as well, so "0x40K" is the same length. "64KB" is refused, because B is
// dropped only after KI or MI.
std::optional<std::uint32_t> parse_length(const std::string& text, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<std::uint32_t> {
        if (error != nullptr) *error = why;
        return std::nullopt;
    };
    if (text.empty()) return fail("empty");
    std::string digits = text;
    std::uint64_t unit = 1;
    // The character n places from the end, in upper case.
    auto upper_at = [&](std::size_t n) -> char {
        // Text shorter than n yields a NUL, which matches no unit letter.
        if (digits.size() < n) return '\0';
        return static_cast<char>(std::toupper(static_cast<unsigned char>(digits[digits.size() - n])));
    };
    // K or M, spelt out as KiB or MiB if one likes.
    if (upper_at(1) == 'B' && upper_at(2) == 'I' && (upper_at(3) == 'K' || upper_at(3) == 'M'))
        digits.resize(digits.size() - 2);
    const char last = upper_at(1);
    if (last == 'K' || last == 'M') {
        unit = last == 'K' ? 1024 : 1024 * 1024;
        digits.pop_back();
    }
    const bool hex = digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0;
    const std::string number = hex ? digits.substr(2) : digits;
    if (number.empty() ||
        number.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return fail("\"" + text + "\" is not a length (a number of bytes, with K or M for KiB or MiB)");
    // Ten digits at most, leading zeros included, keep the product within 64 bits: ten hex digits
    // stay below 2^40, and times 2^20 below 2^60.
    if (number.size() > 10) return fail("\"" + text + "\" is too large");
    const std::uint64_t value = std::strtoull(number.c_str(), nullptr, hex ? 16 : 10) * unit;
    if (value == 0) return fail("the length must be more than 0");
    // The application area begins at 0x08010000; past 4 GiB there is no flash.
    if (value > 0xFFFFFFFFull - protocol::kApplicationAddress) return fail("\"" + text + "\" reaches past 4 GiB");
    return static_cast<std::uint32_t>(value);
}

}  // namespace krm::cli::lab
