// Which of the messages that reach the main dialog's procedure the core
// hears about. Kept apart from the procedure, so that the choice can be
// tested without a window.
#pragma once

#include <windows.h>

#include "resource.h"

namespace krm::utility::win32 {

// The dialog's only timer: the one that paces the update's steps.
inline constexpr UINT_PTR kStepTimerId = 1;

// WM_TIMER. Any other timer, whoever set it, keeps its default handling.
constexpr bool is_step_timer(WPARAM timer_id) {
    return timer_id == kStepTimerId;
}

// WM_SYSCOMMAND. Windows keeps the low four bits of a system command for
// itself, so the About item's command arrives as any of 0x0010 to 0x001F.
constexpr bool is_about_command(WPARAM command) {
    return (command & 0xFFF0) == IDM_ABOUTBOX;
}

}  // namespace krm::utility::win32
