// The main dialog on Qt Widgets: the controls and their layout, and a thin
// view that hands the operator's intents and its timer to MainDialogCore and
// carries out what the core asks of the window.
#pragma once

#include <QDialog>
#include <QTimer>
#include <optional>
#include <string>

#include "dialog_prompts.h"
#include "main_dialog_core.h"
#include "update_library.h"

class QCheckBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace krm::utility::qt {

class CKRM4420_MCU_Update_UtilityDlg final : public QDialog, private MainDialogView {
public:
    // Initialises the dialog at once: shows the library version and connects.
    CKRM4420_MCU_Update_UtilityDlg(UpdateLibrary& library, DialogPrompts& prompts, QWidget* parent = nullptr);
    ~CKRM4420_MCU_Update_UtilityDlg() override;

    // Ends the modal run; the first end also disconnects the library.
    void done(int result) override;

    const MainDialogCore& core() const { return core_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void create_controls();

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

    void destroy_once();

    DialogPrompts& prompts_;
    QLineEdit* file_name_box_ = nullptr;
    QPushButton* browse_button_ = nullptr;
    QLineEdit* id_box_ = nullptr;
    QLineEdit* dll_version_box_ = nullptr;
    QProgressBar* bars_[3] = {};
    QLabel* percents_[3] = {};
    QPushButton* update_button_ = nullptr;
    QCheckBox* check_option_ = nullptr;
    QTimer step_timer_;
    bool destroyed_ = false;
    MainDialogCore core_;  // last: its views and controls exist before it runs
};

}  // namespace krm::utility::qt
