#include "chaos.h"

#include "device.h"
#include "protocol.h"

namespace krm::devsim {
namespace {

enum class Lie : std::uint32_t {
    DuplicateAnswer,
    LateAnswer,
    LostRequest,
    LostAnswer,
    CorruptAnswer,
    AnswerForAnother,
    PretendDone,
    Refuse,
    HeldAnswer,
    kCount,
};

Fault lie_on(FaultKind kind, std::uint8_t group, std::uint8_t command) {
    return Fault::on(kind, group, command);
}

}  // namespace

std::optional<Fault> draw_lie(const Chaos& chaos, std::mt19937& random, std::uint8_t group, std::uint8_t command) {
    if (chaos.one_in == 0) return std::nullopt;
    // Three draws, always: whether, which lie, and a detail of it.
    const std::uint32_t chance = random();
    const auto lie = static_cast<Lie>(random() % static_cast<std::uint32_t>(Lie::kCount));
    const std::uint32_t detail = random();
    if (chance % chaos.one_in != 0) return std::nullopt;

    const bool query = group == protocol::kGroupQuery;
    Fault f;
    switch (lie) {
        case Lie::DuplicateAnswer:
            f = lie_on(FaultKind::Duplicate, group, command);
            break;
        case Lie::LateAnswer:
            f = lie_on(FaultKind::Late, group, command);
            f.param = chaos.late_ms;
            break;
        case Lie::LostRequest:
            f = lie_on(FaultKind::Silent, group, command);
            f.execute = false;
            break;
        case Lie::LostAnswer:
            f = lie_on(FaultKind::Silent, group, command);
            f.execute = true;
            break;
        case Lie::CorruptAnswer:
            // Any bit of the first 16 wire bytes: the start byte, the header,
            // the data or (in a short answer) the CRC and the end byte.
            f = lie_on(FaultKind::FlipBit, group, command);
            f.param = detail % 128;
            break;
        case Lie::AnswerForAnother:
            if (query && command == protocol::query::kReadMemory) {
                f = lie_on(FaultKind::Misread, group, command);
                // One to four blocks before or after.
                const std::uint32_t blocks = 1 + detail % 4;
                f.param = (detail & 0x100) != 0 ? blocks * protocol::kBlockSize : 0u - blocks * protocol::kBlockSize;
            } else {
                f = lie_on(FaultKind::Command, group, command);
            }
            break;
        case Lie::PretendDone:
            f = lie_on(FaultKind::Pretend, group, command);
            break;
        case Lie::Refuse:
            if (query) {
                // A query cannot refuse; an answer it cannot take comes closest.
                f = lie_on(FaultKind::ParamCount, group, command);
                f.param = 0;
            } else {
                f = lie_on(FaultKind::Reply, group, command);
                f.reply = {kStatusNotAllowed};
            }
            break;
        case Lie::HeldAnswer:
            // Half the time the next few answers go first, so that a retry or
            // the next step meets it; else up to a whole short update's
            // worth, so that an answer from before the update, the ID
            // block's or the finish status's, can come near its end.
            f = lie_on(FaultKind::Hold, group, command);
            f.param = (detail & 0x100) != 0 ? detail % 4 : detail % 40;
            break;
        case Lie::kCount:
            return std::nullopt;
    }
    return f;
}

}  // namespace krm::devsim
