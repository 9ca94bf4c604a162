// The main dialog on plain Win32: dialog template 102 with a dialog
// procedure that turns the messages it is sent into the toolkit-free core's
// intents (dialog_messages.h says which) and carries out the core's view
// calls on the controls.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "main_dialog_core.h"

namespace krm::utility::win32 {

class CKRM4420_MCU_Update_UtilityDlg final : public MainDialogView {
public:
    CKRM4420_MCU_Update_UtilityDlg(HINSTANCE instance, UpdateLibrary& library);

    // Runs the dialog modally, without a parent; returns how it ended.
    INT_PTR run();

    // MainDialogView
    void add_about_menu_item(const std::string& text) override;
    void set_window_icon() override;
    void set_bar_range(ProgressBar bar, int low, int high) override;
    void set_bar_position(ProgressBar bar, int position) override;
    void set_percent_text(ProgressBar bar, const std::string& text) override;
    void enable_button(DialogButton button, bool enabled) override;
    void set_check_option(bool ticked) override;
    bool is_check_option_ticked() override;
    void set_file_name_text(const std::string& text) override;
    void set_id_text(const std::string& text) override;
    void set_dll_version_text(const std::string& text) override;
    void show_message(const std::string& text) override;
    std::optional<std::string> choose_firmware_file() override;
    void run_about_box() override;
    void arm_step_timer() override;
    void kill_step_timer() override;
    void end_dialog(DialogEnd how) override;

private:
    static INT_PTR CALLBACK dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    INT_PTR handle(UINT message, WPARAM wparam, LPARAM lparam);
    bool paint_minimised_icon();

    HINSTANCE instance_;
    HICON icon_;
    HWND window_ = nullptr;
    MainDialogCore core_;
};

// The program's name as message boxes show it: the executable's file name
// without its extension.
std::string application_name();

}  // namespace krm::utility::win32
