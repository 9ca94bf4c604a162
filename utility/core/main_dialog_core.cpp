#include "main_dialog_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "krm4420/image_id.h"
#include "utility_texts.h"

namespace krm::utility {

namespace {
constexpr std::int32_t kSuccess = 1;
constexpr ProgressBar kBars[] = {ProgressBar::Erase, ProgressBar::Update, ProgressBar::Check};
}  // namespace

std::string_view run_end_message(const RunEnd& end) {
    if (end.succeeded) return text::kUpdateFinished;
    switch (end.step) {
        case Step::EnterAndErase:
            return text::kEnterAndEraseFailed;
        case Step::Start:
            return text::kStartUpdateFailed;
        case Step::Program:
            return text::kUpdateFailed;
        case Step::Finish:
            return text::kFinishFailed;
        case Step::Reboot:
            return text::kRebootFailed;
        default:  // the verify pass's start, its blocks, the ID block read back
            return text::kCheckFailed;
    }
}

bool is_accepted_image_id(const char* id, std::uint32_t capacity) {
    return has_accepted_image_id(id, capacity);
}

std::string format_percent(std::int32_t percent) {
    char text[16];
    std::snprintf(text, sizeof text, text::kPercentFormat, static_cast<int>(percent));
    return text;
}

std::string format_dll_version(std::int32_t major, std::int32_t minor) {
    char text[48];
    std::snprintf(text, sizeof text, text::kDllVersionFormat, static_cast<int>(major), static_cast<int>(minor));
    return text;
}

MainDialogCore::MainDialogCore(UpdateLibrary& library, MainDialogView& view)
    : library_(library), view_(view), sequencer_(library, *this) {}

void MainDialogCore::on_dialog_opened() {
    view_.add_about_menu_item(text::kAboutMenuItem);
    view_.set_window_icon();
    for (ProgressBar bar : kBars) view_.set_bar_range(bar, 0, 100);
    view_.set_check_option(false);
    enable_buttons(false, false);
    view_.set_file_name_text("");
    view_.set_id_text("");

    std::int32_t major = 0;
    std::int32_t minor = 0;
    library_.get_dll_version(&major, &minor);
    view_.set_dll_version_text(format_dll_version(major, minor));

    // One attempt only: without a device the operator can still read the
    // version and the About box, and close the program.
    if (library_.connect() == kSuccess) {
        view_.enable_button(DialogButton::Browse, true);
    } else {
        view_.show_message(text::kConnectFailed);
    }
}

void MainDialogCore::on_browse_requested() {
    const std::optional<std::string> path = view_.choose_firmware_file();
    if (!path) return;

    char id[kIdCapacity] = {};
    if (library_.load_bin_file(path->c_str(), id, kIdCapacity) != kSuccess) {
        view_.show_message(text::kLoadFailed);
        enable_buttons(true, false);
        return;
    }
    view_.set_file_name_text(*path);
    // A file that is not a KRM4420 image ends the program rather than let an
    // operator flash it by mistake. That includes an image with an ID and
    // nothing after the loader area: the run would erase the board and only
    // then find nothing to write. Whether the image the library loaded has
    // an application area, MCU_Update_Start tells: it only sets up the
    // programming pass from that image and sends nothing (the file's size on
    // disk may not be the loaded image's: another file by a name the system
    // spells differently).
    if (!is_accepted_image_id(id, kIdCapacity) || library_.start() != kSuccess) {
        view_.show_message(text::kNotCorrectFile);
        view_.end_dialog(DialogEnd::Cancel);
        return;
    }
    view_.set_id_text(std::string(id, std::find(id, id + kIdCapacity, '\0')));
    enable_buttons(true, true);
}

void MainDialogCore::on_update_requested() {
    view_.enable_button(DialogButton::Browse, false);
    view_.enable_button(DialogButton::Update, false);
    sequencer_.start();
    view_.arm_step_timer();
}

void MainDialogCore::on_step_timer() {
    // Killed before any call or message box, so no second step can start
    // while this one runs or while its message is open.
    view_.kill_step_timer();
    switch (sequencer_.step()) {
        case StepResult::NothingToDo:
            break;
        case StepResult::Continue:
            view_.arm_step_timer();
            break;
        case StepResult::RunEnded:
            enable_buttons(true, true);
            break;
    }
}

void MainDialogCore::on_about_requested() {
    view_.run_about_box();
}

void MainDialogCore::on_dialog_closed() {
    // A run in progress stops between two steps, without a message.
    view_.kill_step_timer();
    sequencer_.abandon();
    library_.disconnect();
    enable_buttons(false, false);
    view_.set_file_name_text("");
    view_.set_id_text("");
}

void MainDialogCore::show_progress(ProgressBar bar, std::int32_t percent) {
    view_.set_bar_position(bar, percent);
    view_.set_percent_text(bar, format_percent(percent));
}

bool MainDialogCore::is_check_option_ticked() {
    return view_.is_check_option_ticked();
}

void MainDialogCore::show_run_end(const RunEnd& end) {
    view_.show_message(std::string(run_end_message(end)));
}

void MainDialogCore::enable_buttons(bool browse, bool update) {
    view_.enable_button(DialogButton::Browse, browse);
    view_.enable_button(DialogButton::Update, update);
}

}  // namespace krm::utility
