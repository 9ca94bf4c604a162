// The steps of everything the library does with a board and an image, by
// one name each: what reports, JSON records, displays, error objects and
// the other-language bindings call them. A program maps steps to its own
// vocabulary (the command-line updater to exit codes) through this one
// table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "export_list.h"

namespace krm {

enum class Step : std::uint8_t {
    None,            // nothing failed, or nothing has run yet
    Load,            // reading the image file
    CheckImage,      // the image's ID, its application area, its loader area
    CheckHash,       // the image's SHA-256 against the one expected
    Output,          // writing a file of the run's (backup, read, trace, report)
    Wait,            // waiting for a board to answer on its port
    Connect,         // opening and configuring the port, starting the receiver
    Info,            // asking the board what it is (mode, texts, finish status)
    ReadBefore,      // reading the board before erasing (backup, skip-if-same)
    EnterAndErase,   // update mode, the key, the erase
    Start,           // starting the programming pass
    Program,         // writing a block
    CheckStart,      // starting the verify pass
    Verify,          // reading a block back and comparing it
    Finish,          // the ID block, FinishUpdate, and a finish status of 1
    VerifyId,        // reading the ID block back after finishing
    Reboot,          // restarting the board
    EnterAndUnlock,  // update mode and the key, for reading (nothing erased)
    Read,            // reading the board's flash
    FinishStatus,    // asking whether the board's update was finished
    Compare,         // the board's flash against the image
};

struct StepInfo {
    Step step;
    std::string_view name;       // in reports and JSON: "enter_and_erase"
    std::string_view label;      // for people: "enter update mode and erase"
    std::optional<Export> call;  // the export that performs the step, if any
};

// Every step, in the order above.
std::span<const StepInfo> step_table();
const StepInfo& step_info(Step step);
std::string_view step_name(Step step);
// The step of a report name; empty for a name that is no step's.
std::optional<Step> step_from_name(std::string_view name);

}  // namespace krm
