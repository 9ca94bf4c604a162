/*
 * Builds an answer frame and turns it into a list of timed writes, bending it on the way as the
 * given faults ask. Faults act in two passes: those that change the answer's content come before
 * encoding, so the frame still carries a CRC computed over the false content; those that damage
 * bytes or shift timing work on the encoded frame. Nothing is sent here and no state is kept
 * between calls; the caller gets a plan to carry out.
 */
#include "answer.h"

#include <algorithm>

#include "frame_codec.h"
#include "protocol.h"

namespace krm::devsim {
namespace {

// Garbage that a line might carry: never a start byte, but end and escape
// bytes among it, so that a receiver has to hunt through them.
constexpr std::uint8_t kNoise[] = {0xF2, 0x00, 0xF0, 0x55, 0xF3, 0xAA, 0xF2, 0xF0, 0x7E, 0x03, 0xFF, 0x80};

// Where the CRC sits in an encoded frame: its one wire byte, or its escape
// pair, directly before the end byte. A 0xF0 on the wire always leads a pair.
std::size_t crc_wire_offset(const std::vector<std::uint8_t>& frame) {
    // Needs a whole frame of at least three bytes. Ending in F0 02 and the end byte, it gives n -
    // 3; ending in a plain CRC and the end byte, n - 2.
    const std::size_t n = frame.size();
    return frame[n - 3] == frame::kEscape ? n - 3 : n - 2;
}

// Decodes the CRC, adds 2 and escapes the result anew, so only the CRC check can fail, not the
// framing. The frame's length may change: 0xEE becomes 0xF0, sent as F0 00, while 0xF2, sent as F0
// 02, becomes the single byte 0xF4.
void corrupt_crc(std::vector<std::uint8_t>& frame) {
    const std::size_t at = crc_wire_offset(frame);
    std::uint8_t crc = frame[at];
    if (crc == frame::kEscape) crc = static_cast<std::uint8_t>(frame::kEscape + frame[at + 1]);
    const auto bad = static_cast<std::uint8_t>(crc + 2);  // still even, so it looks like a CRC
    frame.erase(frame.begin() + static_cast<std::ptrdiff_t>(at), frame.end() - 1);
    std::vector<std::uint8_t> wire;
    if (bad >= 0xF0 && bad <= 0xF3)
        wire = {frame::kEscape, static_cast<std::uint8_t>(bad - frame::kEscape)};
    else
        wire = {bad};
    frame.insert(frame.end() - 1, wire.begin(), wire.end());
}

}  // namespace

std::uint8_t next_command(std::uint8_t group, std::uint8_t command) {
    const std::uint8_t last = group == frame::kGroupQuery ? protocol::query::kLast : protocol::control::kLast;
    // The modulo also brings an unknown number above the last back into 1 to last.
    return static_cast<std::uint8_t>(command % last + 1);
}

std::vector<std::uint8_t> encode_answer(std::uint8_t address, std::uint8_t group, std::uint8_t command,
                                        const std::vector<std::uint8_t>& params) {
    std::vector<std::uint8_t> body;
    body.reserve(params.size() + 4);
    body.push_back(address);
    body.push_back(group);
    body.push_back(command);
    body.insert(body.end(), params.begin(), params.end());
    // Taken before the CRC's byte is added, so it counts the header and parameters only.
    const std::size_t length = body.size();
    body.push_back(0);  // room for the CRC
    std::vector<std::uint8_t> out(frame::max_encoded_size(length));
    out.resize(frame::encode(body.data(), length, out.data()));
    return out;
}

AnswerPlan plan_answer(std::uint8_t group, std::uint8_t command, std::optional<std::vector<std::uint8_t>> params,
                       const std::vector<const Fault*>& faults, Clock::time_point arrived) {
    AnswerPlan plan;
    std::uint8_t address = frame::kAddress;
    std::uint8_t answer_group = group;
    std::uint8_t answer_command = command;
    for (const Fault* f : faults) {
        switch (f->kind) {
            // Ends the plan at once, whatever faults follow; DropLine does the same, so the
            // earlier of the two wins.
            case FaultKind::Silent:
                return plan;
            case FaultKind::DropLine:
                plan.drop_line = true;
                return plan;
            // Supplies an answer even where the loader had none.
            case FaultKind::Reply:
                params = f->reply;
                break;
            case FaultKind::Address:
                address = static_cast<std::uint8_t>(f->param.value_or(0x04));
                break;
            case FaultKind::Group:
                answer_group = static_cast<std::uint8_t>(
                    f->param.value_or(group == frame::kGroupQuery ? frame::kGroupControl : frame::kGroupQuery));
                break;
            case FaultKind::ParamCount:
                if (params) params->resize(f->param.value_or(static_cast<std::uint32_t>(params->size() + 1)), 0);
                break;
            case FaultKind::Command:
                answer_command = static_cast<std::uint8_t>(f->param.value_or(next_command(group, command)));
                break;
            default:
                break;
        }
    }
    // With no answer to send, the wire faults below have nothing to act on.
    if (!params) return plan;

    std::vector<std::uint8_t> wire = encode_answer(address, answer_group, answer_command, *params);
    std::vector<std::uint8_t> prefix;
    Clock::time_point ready = arrived;
    Clock::duration split_gap{0};
    bool split = false;
    std::uint32_t copies = 1;
    for (const Fault* f : faults) {
        switch (f->kind) {
            case FaultKind::BadCrc:
                corrupt_crc(wire);
                break;
            case FaultKind::FlipBit: {
                // Default: bit 0 of the byte before the end byte, the CRC or its escape follower;
                // either way the frame stays well-formed and its CRC no longer matches.
                const std::size_t bit = f->param.value_or(static_cast<std::uint32_t>(8 * (wire.size() - 2)));
                // The byte index wraps, so a large bit number still hits the frame: bit 127 of a
                // 10-byte answer is bit 7 of byte 15 % 10 = 5.
                wire[(bit / 8) % wire.size()] ^= static_cast<std::uint8_t>(1u << (bit % 8));
                break;
            }
            case FaultKind::DropByte: {
                const std::size_t at = f->param.value_or(static_cast<std::uint32_t>(wire.size() - 2));
                if (wire.size() > 1) wire.erase(wire.begin() + static_cast<std::ptrdiff_t>(at % wire.size()));
                break;
            }
            case FaultKind::Truncate:
                // The minimum keeps a large parameter from padding the frame with zeros.
                wire.resize(
                    std::min<std::size_t>(wire.size(), f->param.value_or(static_cast<std::uint32_t>(wire.size() - 1))));
                break;
            case FaultKind::Noise: {
                const std::uint32_t n = f->param.value_or(8);
                for (std::uint32_t i = 0; i < n; ++i) prefix.push_back(kNoise[i % std::size(kNoise)]);
                break;
            }
            case FaultKind::Late:
                // Set rather than added: of several Late faults the last one counts.
                ready = arrived + std::chrono::milliseconds(f->param.value_or(2500));
                break;
            case FaultKind::Split:
                split = true;
                split_gap = std::chrono::milliseconds(f->param.value_or(50));
                break;
            case FaultKind::Duplicate:
                // Adds up over several faults: two with the default give three copies.
                copies += f->param.value_or(1);
                break;
            default:
                break;
        }
    }
    // Joined only now, so that the byte and bit positions above count from the frame's start, not
    // from the noise. Each copy carries the noise.
    wire.insert(wire.begin(), prefix.begin(), prefix.end());
    for (std::uint32_t copy = 0; copy < copies; ++copy) {
        if (split && wire.size() > 1) {
            // An 11-byte wire goes out as 5 and 6 bytes. Only the second part ends the answer, so
            // a split copy still counts as one.
            const auto half = static_cast<std::ptrdiff_t>(wire.size() / 2);
            plan.writes.push_back({{wire.begin(), wire.begin() + half}, ready, {}, false});
            plan.writes.push_back({{wire.begin() + half, wire.end()}, ready, split_gap, true});
        } else {
            plan.writes.push_back({wire, ready, {}, true});
        }
    }
    return plan;
}

}  // namespace krm::devsim
