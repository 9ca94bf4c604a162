// The loader's eleven commands. Each function performs one transaction under
// the link lock: send one request frame, wait for the answer in the
// command's response slot.
//
// Results: 1 success; 0 an answer came but was not accepted (or a control
// status 0); 2..255 a control answer's status byte; -1 no port open;
// -2 the write failed; -4 no answer in time; -13 a required pointer is null;
// -14 a WriteMemory count too large for one frame. Nothing is sent on -1,
// -13 and -14.
#pragma once

#include <cstdint>

namespace krm::commands {

inline constexpr std::int32_t kOk = 1;
inline constexpr std::int32_t kNotAccepted = 0;
inline constexpr std::int32_t kNoPort = -1;
inline constexpr std::int32_t kWriteFailed = -2;
inline constexpr std::int32_t kTimedOut = -4;
inline constexpr std::int32_t kNullPointer = -13;
inline constexpr std::int32_t kTooLong = -14;

inline constexpr unsigned kTimeoutMs = 2000;
inline constexpr unsigned kEraseTimeoutMs = 20000;
inline constexpr std::uint32_t kReadMemoryMaxData = 2048;
// The longest WriteMemory payload whose frame fits the 4096-byte frame
// buffer even when every byte must be escaped: 2 * (11 + count + 1) + 2.
inline constexpr std::uint32_t kWriteMemoryMaxCount = 2035;

// Query group (0x02): answers carry data.
std::int32_t get_mode(std::int32_t* mode);
std::int32_t get_info_record(char* text1, std::uint32_t capacity1, char* text2, std::uint32_t capacity2, char* text3,
                             std::uint32_t capacity3, char* text4, std::uint32_t capacity4, char* text5,
                             std::uint32_t capacity5);
std::int32_t get_info_text(char* text, std::uint32_t capacity);
// data_length, when given, receives the number of data bytes the answer
// carried (0 on any result but 1), which may be fewer than were asked for.
std::int32_t read_memory(std::uint32_t address, std::uint32_t length, std::uint8_t* buffer, std::uint32_t capacity,
                         std::uint32_t* data_length = nullptr);
std::int32_t get_finish_status(std::uint8_t* status);

// Control group (0x03): answers carry one status byte.
std::int32_t enter_update_mode();
std::int32_t unlock();
std::int32_t erase_flash();
std::int32_t write_memory(std::uint32_t address, const std::uint8_t* data, std::uint32_t count);
std::int32_t finish_update();
std::int32_t reboot();

// The last transaction: its command and its result as above (the status
// byte of a refusing control answer included). Group 0 before the first.
struct LastTransaction {
    std::uint8_t group = 0;
    std::uint8_t command = 0;
    std::int32_t result = 0;
};
LastTransaction last_transaction();

// Clears every response slot, as each transaction does for its own before
// it sends. After a time-out and a quiet line, nothing a late answer left
// behind can then be taken for a later request's answer.
void forget_answers();

// Called by the receiver thread for every valid frame addressed to us.
// params holds 4096 bytes, zero beyond count.
void query_store(std::uint8_t command, const std::uint8_t* params, std::uint32_t count);
void control_store(std::uint8_t command, const std::uint8_t* params, std::uint32_t count);

}  // namespace krm::commands
