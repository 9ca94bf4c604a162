// What an update reads before it erases, for a backup or to leave a board
// alone that already holds the image: the board's ID block and as much of
// its application area as the image covers, and its finish status. Writes
// the backup. Nothing on the board changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "job_events.h"
#include "krm4420/session.h"
#include "krm4420/update.h"

namespace krm {

struct BoardBefore {
    std::optional<Error> error;  // nothing was erased
    bool same = false;           // holds the image and reports its update finished
    std::optional<std::string> backup_file;
};

BoardBefore read_board_before(Session& session, const UpdateOptions& options, std::string_view serial,
                              JobEvents& events, const CancelToken* cancel);

}  // namespace krm
