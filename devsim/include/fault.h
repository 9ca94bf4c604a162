// Faults that the simulated device can inject into its answers and its line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krm::devsim {

enum class FaultKind {
    Silent,      // no answer; the command is not carried out
    Reply,       // answer `reply` as the parameters instead (a status byte, or a query's data)
    BadCrc,      // answer with a wrong CRC byte
    Address,     // answer with address byte `param` (default 0x04)
    Group,       // answer with group byte `param` (default: the other group)
    ParamCount,  // answer with `param` parameter bytes (default: one more than due), zero-padded or cut
    Split,       // answer in two writes, `param` ms apart (default 50)
    Noise,       // `param` garbage bytes (default 8, never 0xF1, 0xF2 and 0xF0 among them) before the frame
    Late,        // answer `param` ms after the request arrived (default 2500)
    Duplicate,   // send the answer `param` + 1 times (default twice)
    FlipBit,     // flip wire bit `param` of the answer (default: lowest bit of the CRC's wire byte)
    DropByte,    // leave out wire byte `param` of the answer (default: the CRC's wire byte)
    Truncate,    // send only the first `param` wire bytes (default: all but the end byte)
    DropLine,    // close the line (master and own slave) instead of answering
    Pretend,     // answer as if done without doing it (a query answers as always)
    Command,     // answer with command byte `param` (default: the group's next command)
    Misread,     // answer a ReadMemory for the address `param` bytes on (default 1024): its echo and its data
    Hold,        // hold the answer back while `param` later answers go out (default 1), then send it just ahead of
                 // the next one: it reaches the host while the host waits on a later request
};

// One fault rule. It applies to the requests that match group and command
// (nullopt matches any), from the nth matching request on (1-based), for
// `count` requests (0: for ever). Matching counts only valid requests (right
// address byte and CRC), unknown commands included.
//
// Whether the device still carries out the command: by default every kind
// does except Silent and Reply (a device that reports a failure or a made-up
// answer has not done the work). `execute` overrides that; a command that is
// not carried out is answered as if it had succeeded (status 1; queries
// answer normally since they change nothing).
struct Fault {
    FaultKind kind = FaultKind::Silent;
    std::optional<std::uint8_t> group;
    std::optional<std::uint8_t> command;
    std::uint32_t nth = 1;
    std::uint32_t count = 1;
    std::optional<std::uint32_t> param;
    std::vector<std::uint8_t> reply;  // Reply only
    std::optional<bool> execute;

    bool executes() const {
        return execute.value_or(kind != FaultKind::Silent && kind != FaultKind::Reply && kind != FaultKind::Pretend);
    }

    // The fault `kind` on requests of group and command (nullopt: any), from
    // the nth matching request on, for `count` of them (0: for ever).
    static Fault on(FaultKind kind, std::optional<std::uint8_t> group, std::optional<std::uint8_t> command,
                    std::uint32_t nth = 1, std::uint32_t count = 1) {
        Fault f;
        f.kind = kind;
        f.group = group;
        f.command = command;
        f.nth = nth;
        f.count = count;
        return f;
    }
};

// Parses "KIND:GROUP:CMD[:NTH[:COUNT[:PARAM[:exec|noexec]]]]".
// KIND is the lower-case name (silent, reply, badcrc, address, group,
// paramcount, split, noise, late, duplicate, flipbit, dropbyte, truncate,
// dropline, pretend, command, misread, hold); GROUP and CMD are numbers (decimal or 0x hex) or '*'; COUNT 0 or
// '*' means for ever; PARAM of reply is hex bytes ("02", "0a0b0c"), of the
// others a number; an empty field keeps its default. Throws
// std::invalid_argument with a reason.
Fault parse_fault(std::string_view text);

// Help text for the fault syntax (for --help).
std::string fault_syntax_help();

std::string_view fault_kind_name(FaultKind kind);

// Random corruption of single bytes on the line, for reliability tests: each
// byte that the device sends (receives) is replaced, with probability
// 1/tx_one_in (1/rx_one_in), by a different random value. 0 turns it off.
// Raw bytes injected with Device::send_raw are never corrupted.
struct LineNoise {
    std::uint32_t tx_one_in = 0;
    std::uint32_t rx_one_in = 0;
    std::uint32_t seed = 1;
};

// A lying device, for campaigns: each valid request is, with probability
// 1/one_in, met by one lie drawn from a generator seeded with `seed` (the
// same seed and the same requests give the same lies): its answer
// duplicated, late by late_ms, lost, or corrupted; the request lost; an
// answer for another address (ReadMemory) or another command; a command
// acknowledged but not carried out; a refusal; the answer held back until
// after later answers. 0 turns it off.
struct Chaos {
    std::uint32_t one_in = 0;
    std::uint32_t seed = 1;
    std::uint32_t late_ms = 2500;  // past the loader's 2 s answer time-out
};

}  // namespace krm::devsim
