// The loader protocol's constants, in one place for the library, the
// command-line tools and the simulated device: the address byte, the two
// command groups and their commands, the flash geometry, the time-outs, and
// the result codes of a single command. The frame's own bytes (start, end,
// escape) and the CRC live with the codec in frame_codec.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace krm::protocol {

// Every frame, either way, carries this address byte.
inline constexpr std::uint8_t kAddress = 0x03;

// Query commands answer with data; control commands with one status byte.
inline constexpr std::uint8_t kGroupQuery = 0x02;
inline constexpr std::uint8_t kGroupControl = 0x03;

namespace query {
inline constexpr std::uint8_t kGetMode = 0x01;
inline constexpr std::uint8_t kGetInfoRecord = 0x02;
inline constexpr std::uint8_t kGetInfoText = 0x03;
inline constexpr std::uint8_t kReadMemory = 0x04;
inline constexpr std::uint8_t kGetFinishStatus = 0x05;
inline constexpr std::uint8_t kLast = kGetFinishStatus;
}  // namespace query

namespace control {
inline constexpr std::uint8_t kEnterUpdateMode = 0x01;
inline constexpr std::uint8_t kUnlock = 0x02;
inline constexpr std::uint8_t kEraseFlash = 0x03;
inline constexpr std::uint8_t kWriteMemory = 0x04;
inline constexpr std::uint8_t kFinishUpdate = 0x05;
inline constexpr std::uint8_t kReboot = 0x06;
inline constexpr std::uint8_t kLast = kReboot;
}  // namespace control

// "GetMode", "WriteMemory", ... or "?" for a pair that is no command.
constexpr std::string_view command_name(std::uint8_t group, std::uint8_t command) {
    if (group == kGroupQuery) {
        switch (command) {
            case query::kGetMode:
                return "GetMode";
            case query::kGetInfoRecord:
                return "GetInfoRecord";
            case query::kGetInfoText:
                return "GetInfoText";
            case query::kReadMemory:
                return "ReadMemory";
            case query::kGetFinishStatus:
                return "GetFinishStatus";
            default:
                break;
        }
    } else if (group == kGroupControl) {
        switch (command) {
            case control::kEnterUpdateMode:
                return "EnterUpdateMode";
            case control::kUnlock:
                return "Unlock";
            case control::kEraseFlash:
                return "EraseFlash";
            case control::kWriteMemory:
                return "WriteMemory";
            case control::kFinishUpdate:
                return "FinishUpdate";
            case control::kReboot:
                return "Reboot";
            default:
                break;
        }
    }
    return "?";
}

// GetMode's answer.
inline constexpr std::uint8_t kModeApplication = 0;
inline constexpr std::uint8_t kModeUpdate = 1;

// A control answer's status byte for success; any other value is the
// device's refusal, passed on as the command's result.
inline constexpr std::uint8_t kStatusOk = 0x01;

// Lengths of the secrets that Unlock and FinishUpdate carry.
inline constexpr std::uint32_t kUnlockKeyLength = 6;
inline constexpr std::uint32_t kFinishPatternLength = 16;

// GetInfoRecord's five fixed-width text fields, and GetInfoText's text as
// the library hands it out.
inline constexpr std::uint32_t kInfoFieldWidths[5] = {8, 8, 16, 16, 16};
inline constexpr std::uint32_t kInfoTextWidth = 16;

// Flash geometry. An image is a copy of the flash from kFlashBase on: a
// loader area that is not programmed, but for the ID block near its end,
// then the application area, programmed and verified in blocks.
inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::uint32_t kLoaderAreaSize = 0x10000;
inline constexpr std::uint32_t kApplicationAddress = kFlashBase + kLoaderAreaSize;
inline constexpr std::uint32_t kIdBlockOffset = 0xFFE0;
inline constexpr std::uint32_t kIdBlockAddress = kFlashBase + kIdBlockOffset;
inline constexpr std::uint32_t kIdBlockLength = 16;
inline constexpr std::uint32_t kIdLength = 8;  // the ID string at the block's start
inline constexpr std::uint32_t kBlockSize = 1024;
// The most data bytes a ReadMemory answer is taken for.
inline constexpr std::uint32_t kReadMemoryMaxData = 2048;
// What erased flash reads as, and what pads a short last block.
inline constexpr std::uint8_t kErasedByte = 0xFF;

// Time-outs and waits.
inline constexpr std::chrono::milliseconds kAnswerTimeout{2000};
inline constexpr std::chrono::milliseconds kEraseAnswerTimeout{20000};
inline constexpr std::chrono::milliseconds kModeSwitchWait{5000};
inline constexpr std::chrono::milliseconds kAfterEraseWait{200};
inline constexpr std::chrono::milliseconds kReceiverStartLimit{5000};
// A one-byte read that receives nothing gives up after 100 * 1 + 500 ms;
// a write after 1500 ms.
inline constexpr std::chrono::milliseconds kReadByteTimeout{600};
inline constexpr std::chrono::milliseconds kWriteTimeout{1500};

// The result of one command (a transaction): 1, a control answer's status
// byte (0, 2..255), or one of the library's own failures below.
enum CommandResult : std::int32_t {
    kCommandOk = 1,
    kCommandNotAccepted = 0,  // an answer came that was not accepted (or status byte 0)
    kCommandNoPort = -1,      // no port open; nothing was sent
    kCommandWriteFailed = -2,
    kCommandTimedOut = -4,        // no accepted answer in time
    kCommandNullPointer = -13,    // a required pointer was null; nothing was sent
    kCommandTooLong = -14,        // a WriteMemory count too large for one frame; nothing was sent
    kCommandSecretRefused = -15,  // a named key or pattern file was refused; nothing was sent
};

}  // namespace krm::protocol
