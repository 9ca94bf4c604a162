// Turns what the command layer recorded of a transaction into the cause of a
// failure: a time-out, a refusal with its status byte, the port's own error,
// an answer that was not accepted. The one place where a failure's cause is
// decided; it looks at what came back, never at how long anything took.
#pragma once

#include <cstdint>
#include <optional>

#include "commands.h"
#include "krm4420/error.h"

namespace krm {

// The failure of a transaction, as an Error of `step`.
Error transaction_error(Step step, const TransactionRecord& record);

// A step that returned `code`, not 1: when its last transaction failed,
// that transaction's cause; else the cause its code alone tells (a block
// that differs, an image without an application area). `last` is the
// record of the last transaction the step made; nothing when it sent none.
// The export's code is kept where the step is one of the exports.
Error step_error(Step step, std::int32_t code, const std::optional<TransactionRecord>& last);

}  // namespace krm
