// What a board says of its last update. GetFinishStatus answers 1 when the
// update was finished, and only then does the board start its application on
// a restart; any other byte leaves it in the loader. The library's finish
// takes whatever byte comes; the updater and verify judge it here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "krm4420/session.h"

namespace krm::cli {

inline constexpr std::uint8_t kFinishedStatus = 1;

// Asks GetFinishStatus, again up to `retries` times after the line has
// fallen quiet. Empty when no answer was accepted.
std::optional<std::uint8_t> ask_finish_status(Session& session, int retries);

// Restarts the board, again up to `retries` times after the line has fallen
// quiet; the Reboot result of the last attempt (1: acknowledged).
std::int32_t restart_board(Session& session, int retries);

// "the board reports finish status 0 (1 means finished): its update is not
// finished and it will not start the application"
std::string not_finished_text(std::uint8_t status);

}  // namespace krm::cli
