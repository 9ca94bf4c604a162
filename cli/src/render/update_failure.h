// How a failure of a board's update reads: the step, the dialog's message,
// the export and its code, then details and hints, all from the library's
// Error (its cause, status byte, address, the port's own words) and from
// where the update left the board. No cause is guessed from time.
#pragma once

#include <cstdint>
#include <string>

#include "failure.h"
#include "krm4420/error.h"
#include "krm4420/update.h"
#include "serial_port.h"

namespace krm::cli {

// What a failure's words need to know of the run beside the Error.
struct FailureContext {
    std::string port;               // the port the board is on
    int retries = 0;                // --retries
    std::uint64_t image_bytes = 0;  // the image's size
    std::uint32_t blocks = 0;       // blocks of its application area
    std::string where_left;         // where the update left the board, as the job says
};

Failure update_failure(const Error& error, const FailureContext& context);

// The connect's failure: the library's reason for the port and a hint.
// given: whether the port was named (--port) or is the default.
Failure connect_failure(const Error& error, const krm::platform::PortError& port_error, const std::string& port,
                        bool given);

// Two lines for the operator when a failed call is made again:
// "<what>, retry 1 of 2" and "<export> returned <code>: <why>; <again>".
std::string retry_note(Step step, std::int32_t code, int attempt, int limit, const Error* error, std::uint32_t blocks);

// The sentence that says why a call that talks to the board failed, by its
// cause: no answer, a refusal, the port gone, an answer not as it must be.
std::string why_it_failed(const Error& error, const std::string& port);

}  // namespace krm::cli
