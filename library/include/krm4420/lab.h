// What a program does with a board besides updating it, with the loader's
// own commands only: ask what it is, read its flash back, compare it with an
// image, ask whether its update was finished, restart it. The single
// requests that talk to a board are methods of krm::Session (session.h);
// the whole operations on one board, with events and one result, are the
// jobs of lab_jobs.h; the values they hand back, and the plain functions
// over them, are here. Reading needs update mode and the key, as the loader
// answers ReadMemory only then; nothing here erases or writes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "krm4420/cancel.h"
#include "krm4420/error.h"

namespace krm {

using Bytes = std::vector<std::uint8_t>;
using IdBlock = std::array<std::uint8_t, 16>;

// GetFinishStatus's answer for a finished update: only then does the board
// start its application on a restart; any other byte leaves it in its loader.
inline constexpr std::uint8_t kFinishedStatus = 1;

// The device's answers to the questions it takes in either mode; a question
// left unanswered stays empty.
struct DeviceInfo {
    std::optional<std::int32_t> mode;
    std::optional<std::array<std::string, 5>> record;
    std::optional<std::string> text;
    std::optional<std::uint8_t> finish_status;

    // The information record's field that tells one board from another.
    static constexpr std::size_t kSerialField = 4;
    // The board's serial number; empty when the record went unanswered.
    std::string serial() const { return record ? (*record)[kSerialField] : std::string(); }
};

// Takes each piece of a read as it arrives, in order. An error (a file that
// could not be written) stops the read and is handed back as the read's.
using ByteSink = std::function<std::optional<Error>(std::span<const std::uint8_t> piece)>;

struct ReadOptions {
    // A request that fails (or is answered short) is made again up to this
    // many times, after the line has fallen quiet.
    int retries = 0;
    // The step a failure is reported in: Read, or ReadBefore within an update.
    Step step = Step::Read;
    // Bytes read so far and in all, after each piece.
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    // Looked at between two pieces: a cancelled read fails with Cause::Cancelled.
    const CancelToken* cancel = nullptr;
};

// What a comparison of a board with an image found.
struct Comparison {
    bool id_equal = false;
    std::uint32_t differing_blocks = 0;             // of the application area, 1024-byte blocks
    std::optional<std::uint32_t> first_difference;  // device address of the first differing byte
    bool equal() const { return id_equal && differing_blocks == 0; }
};

// Compares the image's ID block and application area with what the board
// holds (application bytes read from 0x08010000 on, as long as the image's;
// bytes the board's read did not cover count as erased).
Comparison compare(std::span<const std::uint8_t> image, const IdBlock& board_id,
                   std::span<const std::uint8_t> board_application);

// A flash copy in the layout of an image: the loader area erased (0xFF) but
// for the ID block, then the application area as read.
Bytes image_layout(const IdBlock& id_block, std::span<const std::uint8_t> application);

// The ID string of an ID block: its first 8 bytes up to the first NUL, as
// the board holds them (a program escapes them before it prints them).
std::string id_text(const IdBlock& id_block);
// Whether the ID block is erased (all 0xFF): the board holds no image.
bool is_erased(const IdBlock& id_block);

}  // namespace krm
