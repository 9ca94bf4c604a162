// What a lab does with a board besides updating it, on one session and with
// the loader's own commands only: ask what it is, read its flash back, and
// compare it with an image. Reading needs update mode and the key, as the
// loader answers ReadMemory only then; nothing here erases or writes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "exit_codes.h"
#include "export_list.h"
#include "krm4420/session.h"

namespace krm::cli::lab {

using Bytes = std::vector<std::uint8_t>;
using IdBlock = std::array<std::uint8_t, 16>;

// A step that failed, in the words of the failure report.
struct StepFailure {
    ExitCode exit = ExitCode::Internal;
    std::optional<Export> call;  // when an export's code says what happened
    std::int32_t code = 0;       // that code, or the command's own result
    std::string detail;          // what was being done ("reading 1024 bytes at 0x08010400")
};

// The device's answers to the four questions it takes in either mode.
struct DeviceInfo {
    std::optional<std::int32_t> mode;
    std::optional<std::array<std::string, 5>> record;
    std::optional<std::string> text;
    std::optional<std::uint8_t> finish_status;
};

// Asks without changing anything: GetMode, GetInfoRecord, GetInfoText,
// GetFinishStatus. A question left unanswered stays empty.
DeviceInfo query_info(Session& session);

// GetInfoRecord alone; nullopt when unanswered.
std::optional<std::array<std::string, 5>> info_record(Session& session);

// The information record's field that tells one board from another.
inline constexpr std::size_t kSerialField = 4;
// The board's serial number; empty when the record went unanswered.
std::string serial_of(const DeviceInfo& info);

// Switches to update mode (when not in it) and unlocks: what reading needs.
std::optional<StepFailure> enter_and_unlock(Session& session);

// Called with bytes read so far and in all; returns false to stop (Ctrl-C).
using ReadProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// Takes each piece of a read as it arrives, in order; returns what went
// wrong with it (a file that could not be written), which stops the read.
using ReadSink = std::function<std::optional<std::string>(std::span<const std::uint8_t> piece)>;

// Reads length bytes from address on, 1024 bytes a request, handing each
// piece to `sink`: nothing the size of the whole length is held, so a length
// far beyond the flash costs no memory and fails where the flash ends. A
// request that fails (or is answered short) is made again up to `retries`
// times, after the line has fallen quiet.
std::optional<StepFailure> read_flash_into(Session& session, std::uint32_t address, std::uint32_t length, int retries,
                                           const ReadSink& sink, const ReadProgress& progress = {});

// The same into memory, for reads as long as an image already held.
std::variant<Bytes, StepFailure> read_flash(Session& session, std::uint32_t address, std::uint32_t length,
                                            int retries, const ReadProgress& progress = {});

// The board's ID block (0x0800FFE0, 16 bytes).
std::variant<IdBlock, StepFailure> read_id_block(Session& session, int retries);

// A flash copy in the layout of an image: the loader area erased (0xFF) but
// for the ID block, then the application area as read.
Bytes image_layout(const IdBlock& id_block, const Bytes& application);

// What a comparison of a board with an image found.
struct Comparison {
    bool id_equal = false;
    std::uint32_t differing_blocks = 0;  // of the application area, 1024-byte blocks
    std::optional<std::uint32_t> first_difference;  // device address of the first differing byte
    bool equal() const { return id_equal && differing_blocks == 0; }
};

// Compares the image's ID block and application area with what the board
// holds (application bytes read from 0x08010000 on, as long as the image's).
Comparison compare(std::span<const std::uint8_t> image, const IdBlock& board_id, const Bytes& board_application);

// The ID string of an ID block: its first 8 bytes up to the first NUL, as
// the board holds them (print it through device_text()).
std::string id_text(const IdBlock& id_block);
// Empty when the ID block is erased (all 0xFF).
bool is_erased(const IdBlock& id_block);

// "256K", "256KiB", "1M", "65536", "0x40000" -> bytes; nullopt with a reason otherwise.
std::optional<std::uint32_t> parse_length(const std::string& text, std::string* error);

}  // namespace krm::cli::lab
